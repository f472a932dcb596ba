// Device callbacks on one thread against a worker that waits for their wakes on another,
// as in a running stream: every buffer reaches the other side, in order, and the worker is
// never left waiting on a wake that was sent. A lost wake shows as a wait that runs to its
// (long) time-out; the pacing is by the data, never by the clock.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "audio/ring_callbacks.hpp"

using namespace std::chrono_literals;
using platform::audio::InputData;
using platform::audio::OutputData;
using platform::audio::SampleFormat;

namespace {

constexpr std::size_t kBufferFrames = 48;
constexpr std::size_t kBuffers = 60000;
constexpr std::size_t kRingCapacity = 4 * kBufferFrames;
// Far beyond any scheduling delay: reaching it means a wake went missing.
constexpr auto kLostWake = 10s;

// A wake that went missing ends the wait only at its deadline (the flag is found then).
bool woken_in_time(audio::WakeReceiver& wake) {
    const auto deadline = std::chrono::steady_clock::now() + kLostWake;
    return wake.wait_until(deadline) == platform::WakeStatus::Woken &&
           std::chrono::steady_clock::now() < deadline;
}

// An exact, distinct-enough value for sample i that the output limit leaves alone.
float sample_value(std::size_t i) {
    return static_cast<float>(i % 128) / 256.0f;
}

TEST(RingWakeStress, MicrophoneCallbacksWakeAWaitingWorkerForEveryBuffer) {
    auto [producer, consumer] = audio::make_sample_ring(kRingCapacity);
    auto [wake_tx, wake_rx] = audio::make_wake_channel();
    auto stats = std::make_shared<audio::AudioStats>();
    auto controls = std::make_shared<audio::InputControls>(0.01f, 1.0f);
    auto callback = *audio::make_microphone_callback(
        SampleFormat::F32,
        {std::move(producer), 1, std::move(wake_tx), stats, controls, audio::make_f32(0.0f)});
    std::atomic<std::size_t> consumed{0};
    std::atomic<bool> abandoned{false};

    std::jthread device([&] {
        std::vector<float> buffer(kBufferFrames);
        for (std::size_t b = 0; b < kBuffers && !abandoned; ++b) {
            // A real device would overrun here; the test waits for room instead, so that
            // every sample must come through.
            while (b * kBufferFrames >
                       consumed.load(std::memory_order_acquire) + kRingCapacity - kBufferFrames &&
                   !abandoned) {
                std::this_thread::yield();
            }
            for (std::size_t i = 0; i < kBufferFrames; ++i) {
                buffer[i] = sample_value(b * kBufferFrames + i);
            }
            callback(InputData(SampleFormat::F32, buffer.data(), buffer.size()));
        }
    });

    std::size_t received = 0;
    std::size_t out_of_order = 0;
    std::size_t lost_wakes = 0;
    while (received < kBuffers * kBufferFrames && lost_wakes == 0) {
        while (auto sample = consumer.pop()) {
            out_of_order += *sample != sample_value(received) ? 1 : 0;
            ++received;
        }
        consumed.store(received, std::memory_order_release);
        if (received < kBuffers * kBufferFrames && !woken_in_time(wake_rx)) {
            ++lost_wakes;
        }
    }
    abandoned = lost_wakes != 0;
    EXPECT_EQ(lost_wakes, 0u);
    EXPECT_EQ(received, kBuffers * kBufferFrames);
    EXPECT_EQ(out_of_order, 0u);
    device.join();
    EXPECT_EQ(stats->input_overruns.load(), 0u);
}

TEST(RingWakeStress, OutputCallbacksWakeAWaitingWorkerToRefillEveryBuffer) {
    auto [producer, consumer] = audio::make_sample_ring(kRingCapacity);
    auto [wake_tx, wake_rx] = audio::make_wake_channel();
    auto stats = std::make_shared<audio::AudioStats>();
    auto callback = *audio::make_voice_output_callback(
        SampleFormat::F32, {std::move(consumer), 1, std::move(wake_tx), stats});
    std::atomic<std::size_t> produced{0};
    std::atomic<bool> abandoned{false};

    std::size_t played = 0;
    std::size_t wrong = 0;
    std::jthread device([&] {
        std::vector<float> buffer(kBufferFrames);
        for (std::size_t b = 0; b < kBuffers; ++b) {
            // The device asks only once a whole buffer is queued, so an underrun can only
            // mean that samples went missing.
            while (produced.load(std::memory_order_acquire) < (b + 1) * kBufferFrames) {
                if (abandoned) {
                    return;
                }
                std::this_thread::yield();
            }
            OutputData out(SampleFormat::F32, buffer.data(), buffer.size());
            callback(out);
            for (float x : buffer) {
                wrong += x != sample_value(played) ? 1 : 0;
                ++played;
            }
        }
    });

    std::size_t written = 0;
    std::size_t lost_wakes = 0;
    while (written < kBuffers * kBufferFrames && lost_wakes == 0) {
        while (written < kBuffers * kBufferFrames && producer.push(sample_value(written))) {
            ++written;
        }
        produced.store(written, std::memory_order_release);
        if (written < kBuffers * kBufferFrames && !woken_in_time(wake_rx)) {
            ++lost_wakes;
        }
    }
    abandoned = lost_wakes != 0;
    EXPECT_EQ(lost_wakes, 0u);
    device.join();
    EXPECT_EQ(played, kBuffers * kBufferFrames);
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(stats->output_underruns.load(), 0u);
}

}  // namespace
