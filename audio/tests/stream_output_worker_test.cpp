// The stream-sound playback worker between its frame channel and the device ring.

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "stream/stream_audio_worker.hpp"

namespace audio::stream {
namespace {

// A worker at 48 kHz with the test holding the frame sender and the ring's consumer half.
struct WorkerRig {
    explicit WorkerRig(SharedF32 voice_level = nullptr,
                       std::chrono::nanoseconds tick = StreamAudioWorker::kTick) {
        auto [frame_tx, frame_rx] = platform::bounded<StreamFrame>(16);
        auto [wake_tx, wake_rx] = make_wake_channel();
        auto [producer, consumer] = make_sample_ring(9600);
        frames.emplace(std::move(frame_tx));
        wake.emplace(std::move(wake_tx));
        ring.emplace(std::move(consumer));
        worker.emplace(
            StreamAudioWorkerContext{std::move(frame_rx), std::move(wake_rx), muted, volume,
                                     std::move(producer), std::move(voice_level), 9600, 48000},
            tick);
    }

    void send(float value, std::size_t samples = 1920, std::uint32_t seq = 1) {
        ASSERT_EQ(frames->try_send(StreamFrame{std::vector<float>(samples, value), seq}),
                  platform::SendStatus::Sent);
    }

    std::vector<float> played() {
        std::vector<float> out;
        while (auto sample = ring->pop()) {
            out.push_back(*sample);
        }
        return out;
    }

    SharedFlag muted = make_flag(false);
    SharedF32 volume = make_f32(1.0f);
    std::optional<platform::Sender<StreamFrame>> frames;
    std::optional<WakeSender> wake;
    std::optional<RingConsumer> ring;
    std::optional<StreamAudioWorker> worker;
};

TEST(StreamAudioWorker, At48kHzFramesGoIntoTheRingUnchanged) {
    WorkerRig rig;
    EXPECT_FALSE(rig.worker->resampling());
    EXPECT_EQ(rig.worker->fill_target(), 8160u);
    rig.send(0.5f);
    rig.send(-0.25f, 11);  // an unpaired last sample is ignored
    rig.worker->tick();
    const auto played = rig.played();
    ASSERT_EQ(played.size(), 1930u);
    EXPECT_EQ(played[0], 0.5f);
    EXPECT_EQ(played[1919], 0.5f);
    EXPECT_EQ(played[1920], -0.25f);
}

TEST(StreamAudioWorker, RingIsFedOnlyBelowItsFillTargetAndOverflowIsLost) {
    WorkerRig rig;
    for (int i = 0; i < 6; ++i) {
        rig.send(0.1f);  // 11520 samples, more than the 9600 the ring holds
    }
    rig.worker->tick();
    EXPECT_EQ(rig.ring->size(), 9600u);
    rig.send(0.2f);
    // 9600 - 1600 = 8000 < 8160: the next tick writes again and the new frame fits.
    std::vector<float> taken(1600);
    rig.ring->pop_into(taken);
    rig.worker->tick();
    EXPECT_EQ(rig.ring->size(), 9600u);
    const auto played = rig.played();
    EXPECT_EQ(played[7999], 0.1f);
    EXPECT_EQ(played[8000], 0.2f);  // the overflow of the first tick was dropped
}

TEST(StreamAudioWorker, FullRingAboveTargetHoldsFramesBack) {
    WorkerRig rig;
    for (int i = 0; i < 5; ++i) {
        rig.send(0.1f);  // 9600 samples: exactly full
    }
    rig.worker->tick();
    rig.send(0.3f);
    std::vector<float> taken(1000);
    rig.ring->pop_into(taken);  // 8600 left, still above 8160
    rig.worker->tick();
    EXPECT_EQ(rig.ring->size(), 8600u);
    rig.ring->pop_into(taken);  // 7600
    rig.worker->tick();
    const auto played = rig.played();
    ASSERT_EQ(played.size(), 9520u);
    EXPECT_EQ(played[7599], 0.1f);
    EXPECT_EQ(played[7600], 0.3f);
}

TEST(StreamAudioWorker, MutedFramesAreDiscardedAndUnmutingResumesWithTheNextFrame) {
    WorkerRig rig;
    rig.muted->store(true);
    rig.send(0.5f);
    rig.worker->tick();
    EXPECT_TRUE(rig.played().empty());
    EXPECT_EQ(rig.frames->try_send(StreamFrame{{0.1f}, 0}), platform::SendStatus::Sent);
    rig.worker->tick();
    EXPECT_TRUE(rig.played().empty());  // taken from the channel while muted
    rig.muted->store(false);
    rig.send(0.25f, 4);
    rig.worker->tick();
    EXPECT_EQ(rig.played(), (std::vector<float>{0.25f, 0.25f, 0.25f, 0.25f}));
}

TEST(StreamAudioWorker, VolumeScalesAndClampsFromTheNextFrame) {
    WorkerRig rig;
    rig.send(0.6f, 2);
    rig.worker->tick();
    rig.volume->store(2.0f);
    rig.send(0.6f, 2);
    rig.send(0.2f, 2);
    rig.worker->tick();
    EXPECT_EQ(rig.played(), (std::vector<float>{0.6f, 0.6f, 0.99f, 0.99f, 0.4f, 0.4f}));
}

TEST(StreamAudioWorker, VoiceLevelOfOneTenthDucksToTheFloorWithin180Samples) {
    auto voice = make_f32(0.1f);
    WorkerRig rig(voice);
    rig.send(0.8f);
    rig.worker->tick();
    const auto played = rig.played();
    ASSERT_EQ(played.size(), 1920u);
    EXPECT_LT(played[0], 0.8f);
    EXPECT_GT(played[177], 0.8f * 0.25f + 1e-4f);
    for (std::size_t i = 180; i < played.size(); ++i) {
        ASSERT_NEAR(played[i], 0.2f, 1e-5) << i;
    }
}

TEST(StreamAudioWorker, WithoutAVoiceLevelNothingDucks) {
    WorkerRig rig;
    rig.send(0.8f);
    rig.worker->tick();
    for (float v : rig.played()) {
        ASSERT_EQ(v, 0.8f);
    }
}

TEST(StreamAudioWorker, WakeEndsTheWaitEarly) {
    // With a tick this long, a wait that returns within half of it was ended by the wake; the
    // bound only ends a wait that ignored it.
    constexpr auto kLongTick = std::chrono::seconds(20);
    WorkerRig rig(nullptr, kLongTick);
    for (int wait = 0; wait < 2; ++wait) {
        rig.wake->notify();
        const auto start = std::chrono::steady_clock::now();
        rig.worker->wait();
        ASSERT_LT(std::chrono::steady_clock::now() - start, kLongTick / 2) << "wait " << wait;
    }
}

TEST(StreamAudioWorker, AWaitWithoutAWakeLastsUntilTheNextTick) {
    // Waits end on the tick grid, never before: over the span a worker makes one pass a tick,
    // fewer on a busy machine, while one whose wait does not block makes thousands. The
    // deadline only ends a wait that never returns.
    constexpr auto kTick = std::chrono::milliseconds(50);
    constexpr auto kSpan = std::chrono::milliseconds(500);
    WorkerRig rig(nullptr, kTick);
    std::atomic<bool> done{false};
    long passes = 0;
    std::jthread loop([&] {
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < kSpan) {
            rig.worker->wait();
            ++passes;
        }
        done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + kSpan + std::chrono::seconds(10);
    while (!done && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!done) {
        rig.wake->notify();
        loop.join();
        FAIL() << "a wait without a wake did not end within 10 s";
    }
    loop.join();
    EXPECT_LE(passes, kSpan / kTick + 2);
}

}  // namespace
}  // namespace audio::stream
