// Microphone capture through the scripted device layer: device choice and start failures,
// conversion to 48 kHz frames, mute, the microphone-test copies and stream errors.

#include <gtest/gtest.h>

#include <mutex>
#include <utility>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "audio/input/capture.hpp"
#include "pass_through_denoiser.hpp"
#include "platform/audio/fake_host.hpp"

namespace audio::input {
namespace {

using namespace std::chrono_literals;
namespace pa = platform::audio;

class AlwaysSpeech final : public processor::VadModel {
  public:
    float process(std::span<const float, processor::kVadModelFrame>) override { return 0.9f; }
    void reset() override {}
};

pa::FakeDeviceSpec mic(std::optional<std::string> name, std::uint32_t rate = 48000,
                       std::uint16_t channels = 1,
                       pa::SampleFormat format = pa::SampleFormat::F32) {
    pa::FakeDeviceSpec spec;
    spec.name = std::move(name);
    spec.input = pa::DeviceConfig{rate, channels, format, std::nullopt};
    return spec;
}

struct CaptureFixture : ::testing::Test {
    std::shared_ptr<pa::FakeHost> host = std::make_shared<pa::FakeHost>(
        std::vector<pa::FakeDeviceSpec>{mic("Desk Mic"), mic(std::nullopt),
                                        mic("USB 44k", 44100, 2, pa::SampleFormat::I16),
                                        mic("Odd", 48000, 1, pa::SampleFormat::I32)},
        std::vector<pa::FakeDeviceSpec>{});
    std::shared_ptr<InputControls> controls = std::make_shared<InputControls>(0.005f, 1.0f);
    std::shared_ptr<AudioStats> stats = std::make_shared<AudioStats>();
    std::optional<FrameReceiver> frames;
    std::optional<DecodedFrameReceiver> decoded;

    InputSetup setup(std::optional<std::string> name) {
        auto [frame_tx, frame_rx] = make_frame_channel();
        auto [decoded_tx, decoded_rx] = make_decoded_frame_channel();
        frames.emplace(std::move(frame_rx));
        decoded.emplace(std::move(decoded_rx));
        InputSetup s{
            host, std::move(name), std::move(frame_tx), std::move(decoded_tx), controls, stats, {},
            {}};
        s.chain_parts.denoiser = [] { return std::make_unique<PassThrough>(); };
        s.chain_parts.vad_model = std::make_unique<AlwaysSpeech>();
        return s;
    }

    std::shared_ptr<pa::FakeStream> stream() { return host->streams().back(); }

    // Pumps `buffers` device buffers of 10 ms of a loud tone. With `frame_each`, at the native
    // rate, each buffer waits for the frame it makes to be collected, so that a starved collector
    // cannot lose frames at the encoder's small channel as a slow encoder would.
    template <typename T>
    void pump(std::size_t buffers, std::uint32_t rate, std::uint16_t channels, T scale,
              bool frame_each = false) {
        const std::size_t frames_per = rate / 100;
        for (std::size_t b = 0; b < buffers; ++b) {
            std::vector<T> buffer(frames_per * channels);
            for (std::size_t i = 0; i < frames_per; ++i) {
                const double t = double(b * frames_per + i) / rate;
                const T v = static_cast<T>(scale * 0.3 * std::sin(2 * M_PI * 440 * t));
                for (std::uint16_t c = 0; c < channels; ++c) {
                    buffer[i * channels + c] = v;
                }
            }
            ASSERT_TRUE(stream()->pump_input(std::span<const T>(buffer)));
            if (frame_each) {
                ASSERT_TRUE(collected_at_least(b + 1));
            }
            // Device pace is real time, so a busy machine cannot overrun the ring.
            std::this_thread::sleep_for(10ms);
        }
    }

    // Drains the frame channel on its own thread, as the encoder would.
    void start_collecting() {
        collector = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                auto frame = frames->recv_timeout(5ms);
                if (frame) {
                    std::lock_guard lock(mutex);
                    collected.push_back(*frame);
                } else if (frame.status == platform::RecvStatus::Disconnected) {
                    return;
                }
            }
        });
    }

    // Whether `count` frames were collected; the deadline only ends a hang.
    bool collected_at_least(std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(mutex);
                if (collected.size() >= count) {
                    return true;
                }
            }
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    // Frames received once `expected` have arrived, plus a short grace for any that should not
    // have come; the deadline only ends a hang, since a loaded machine may take seconds.
    std::vector<VoiceFrame> collect(std::size_t expected) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(mutex);
                if (collected.size() >= expected) {
                    break;
                }
            }
            std::this_thread::sleep_for(2ms);
        }
        std::this_thread::sleep_for(30ms);
        std::lock_guard lock(mutex);
        return std::exchange(collected, {});
    }

    void TearDown() override {
        if (collector.joinable()) {
            collector.request_stop();
            collector.join();
        }
    }

    std::mutex mutex;
    std::vector<VoiceFrame> collected;
    std::jthread collector;
};

TEST_F(CaptureFixture, StartFailuresNameTheCause) {
    struct Case {
        std::optional<std::string> name;
        std::string error;
    };
    const Case cases[] = {
        {"desk mic", "Input device 'desk mic' not found"},
        {"Nowhere", "Input device 'Nowhere' not found"},
        {"Odd", "Unsupported sample format: I32"},
        {std::nullopt, "No default input device available"},
    };
    for (const auto& c : cases) {
        auto started = start_input(setup(c.name));
        ASSERT_FALSE(started.ok());
        EXPECT_EQ(started.error().message, c.error);
    }
    pa::FakeDeviceSpec speaker;
    speaker.name = "Speaker";
    host->set_default_input(speaker);
    auto started = start_input(setup(std::nullopt));
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().message,
              "Failed to get default input config: Device does not support input");

    host->fail_enumeration("enumeration broke");
    started = start_input(setup("Desk Mic"));
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().message, "enumeration broke");
    // No stream was ever opened, so nothing runs.
    EXPECT_TRUE(host->streams().empty());
}

TEST_F(CaptureFixture, FailedStreamStartLeavesNothingRunning) {
    auto spec = mic("Flaky");
    spec.play_error = "device busy";
    host->set_inputs({spec});
    auto started = start_input(setup("Flaky"));
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().message, "device busy");
    ASSERT_EQ(host->streams().size(), 1u);
    EXPECT_TRUE(stream()->dropped());
}

TEST_F(CaptureFixture, NativeRateFramesGoStraightToEncoder) {
    auto started = start_input(setup("Desk Mic"));
    ASSERT_TRUE(started.ok()) << started.error().message;
    start_collecting();
    EXPECT_EQ(stream()->config().sample_rate, 48000u);
    EXPECT_FALSE(stream()->config().buffer_frames.has_value());
    pump<float>(50, 48000, 1, 1.0f, true);
    const auto got = collect(50);
    EXPECT_EQ(got.size(), 50u);
    EXPECT_GT(stats->pipeline_level.load(), 0.0f);
    EXPECT_TRUE(stats->gate_open.load());
    EXPECT_GT(started.value()->raw_input_level()->load(), 0.0f);
    EXPECT_EQ(stats->input_overruns.load(), 0u);
}

TEST_F(CaptureFixture, OtherRatesAreConvertedWithoutPadding) {
    auto started = start_input(setup("USB 44k"));
    ASSERT_TRUE(started.ok()) << started.error().message;
    start_collecting();
    EXPECT_EQ(stream()->config().sample_rate, 44100u);
    EXPECT_EQ(stream()->config().channels, 2u);
    pump<std::int16_t>(100, 44100, 2, std::int16_t{32767});
    const auto got = collect(100);
    // One second in; the converter's constant delay holds back less than one frame.
    EXPECT_EQ(stats->input_overruns.load(), 0u);
    EXPECT_GE(got.size(), 99u);
    EXPECT_LE(got.size(), 100u);
    // The tone survives conversion: steady level in the later frames.
    double energy = 0.0;
    for (float x : got.back()) {
        energy += double(x) * x;
    }
    EXPECT_GT(std::sqrt(energy / 480), 0.05);
}

TEST_F(CaptureFixture, MutedCaptureProducesNothingAndKeepsFlagDown) {
    auto started = start_input(setup("Desk Mic"));
    ASSERT_TRUE(started.ok());
    start_collecting();
    pump<float>(30, 48000, 1, 1.0f);
    ASSERT_EQ(collect(30).size(), 30u);
    ASSERT_TRUE(started.value()->speaking_flag()->load());

    controls->muted.store(true);
    std::this_thread::sleep_for(30ms);  // a few muted passes
    EXPECT_FALSE(started.value()->speaking_flag()->load());
    pump<float>(30, 48000, 1, 1.0f);
    EXPECT_TRUE(collect(0).empty());
    EXPECT_EQ(started.value()->raw_input_level()->load(), 0.0f);

    controls->muted.store(false);
    pump<float>(10, 48000, 1, 1.0f);
    EXPECT_EQ(collect(10).size(), 10u);
}

TEST_F(CaptureFixture, MicTestCopiesAreDroppedWhenPlaybackIsBehind) {
    controls->mic_test.store(true);
    auto started = start_input(setup("Desk Mic"));
    ASSERT_TRUE(started.ok());
    start_collecting();
    pump<float>(100, 48000, 1, 1.0f);
    EXPECT_EQ(collect(100).size(), 100u);
    const auto copies = decoded->drain();
    ASSERT_EQ(copies.size(), kDecodedFrameChannelCapacity);
    for (std::size_t i = 0; i < copies.size(); ++i) {
        EXPECT_EQ(copies[i].peer, MIC_TEST_PEER);
        EXPECT_EQ(copies[i].seq, i);
        EXPECT_EQ(copies[i].timestamp, 480 * i);
        EXPECT_EQ(copies[i].pcm.size(), 480u);
        EXPECT_FALSE(copies[i].plc);
    }
}

TEST_F(CaptureFixture, StreamErrorsAreCountedAsOverruns) {
    auto started = start_input(setup("Desk Mic"));
    ASSERT_TRUE(started.ok());
    ASSERT_TRUE(stream()->inject_error("device unplugged"));
    ASSERT_TRUE(stream()->inject_error("device unplugged"));
    EXPECT_EQ(stats->input_overruns.load(), 2u);
}

TEST_F(CaptureFixture, WorkerEndsWhenEncoderIsGoneAndDropStopsStream) {
    auto started = start_input(setup("Desk Mic"));
    ASSERT_TRUE(started.ok());
    start_collecting();
    pump<float>(5, 48000, 1, 1.0f);
    // A busy collector may miss some of them; that frames come at all is what counts here.
    ASSERT_FALSE(collect(1).empty());
    // The worker holds the only sender of the microphone-test copies: it runs.
    EXPECT_FALSE(decoded->senders_gone());

    collector.request_stop();
    collector.join();
    frames.reset();  // the encoder has ended
    pump<float>(1, 48000, 1, 1.0f);
    // Its next frame finds the encoder gone and the worker ends by itself, the capture still
    // running; the deadline only ends a hang.
    EXPECT_EQ(decoded->recv_timeout(30s).status, platform::RecvStatus::Disconnected);
    // Nothing takes the device's samples any more: more than the ring holds overflow it.
    pump<float>(25, 48000, 1, 1.0f);
    EXPECT_GT(stats->input_overruns.load(), 0u);

    auto handle = stream();
    started.value().reset();
    EXPECT_TRUE(handle->dropped());
}

TEST_F(CaptureFixture, UnreadableDefaultNameIsUnknown) {
    host->set_default_input(mic(std::nullopt));
    auto started = start_input(setup(std::nullopt));
    ASSERT_TRUE(started.ok());
    EXPECT_EQ(started.value()->device_name(), "Unknown");
}

}  // namespace
}  // namespace audio::input
