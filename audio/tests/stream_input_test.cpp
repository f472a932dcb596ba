// System-sound capture on the scripted audio host.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/stream/input.hpp"
#include "platform/audio/fake_host.hpp"
#include "stream_log_capture.hpp"
#include "stream_test_support.hpp"

namespace audio::stream {
namespace {

using platform::audio::DeviceConfig;
using platform::audio::FakeDeviceSpec;
using platform::audio::FakeStreamKind;
using platform::audio::SampleFormat;

// Waits (briefly) until the capture has handed over `count` packets.
std::vector<SystemAudioPacket> wait_for_packets(SystemAudioCapture& capture, std::size_t count) {
    // `take_packets` hands over what is ready and each batch is appended here, so the result can
    // hold more than `count` and, after the 5 s limit, fewer; callers check the size. A `count` of
    // 0 returns at once without taking anything.
    std::vector<SystemAudioPacket> packets;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (packets.size() < count && std::chrono::steady_clock::now() < deadline) {
        for (auto& p : capture.take_packets()) {
            packets.push_back(std::move(p));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return packets;
}

// Interleaved 440 Hz tone with the right channel the negative of the left, so a mix-down to mono
// would give silence.
std::vector<float> stereo_tone(std::size_t frames, std::uint32_t rate) {
    std::vector<float> out(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const float v = 0.4f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) /
                                        static_cast<float>(rate));
        out[2 * i] = v;
        out[2 * i + 1] = -v;
    }
    return out;
}

TEST(SystemAudioCapture, IdleCaptureHasNoPacketsAndStopOnlyLogsTheFinalLine) {
    StreamLogCapture log({"audio::stream::input", "audio::stream::input::wasapi_loopback"});
    auto host = host_with(speakers());
    SystemAudioCapture capture(std::make_shared<AudioStats>(), host);
    EXPECT_FALSE(capture.running());
    EXPECT_TRUE(capture.take_packets().empty());
    stop_system_capture(capture);
    // Stopping a capture that never started is allowed: no worker or device line appears, just the
    // closing one.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"info 🔊🎤 System audio capture stopped"}));
    EXPECT_TRUE(host->streams().empty());
}

TEST(SystemAudioCapture, StartedTwiceOpensOneStreamAndEncodesWhatThePumpDelivers) {
    StreamLogCapture log({"audio::stream::input", "audio::stream::input::wasapi_loopback"});
    auto host = host_with(speakers());
    SystemAudioCapture capture(std::make_shared<AudioStats>(), host);
    ASSERT_TRUE(start_system_capture(capture).ok());
    // The second start succeeds without opening anything more: the host still lists one stream.
    ASSERT_TRUE(start_system_capture(capture).ok());
    ASSERT_EQ(host->streams().size(), 1u);
    auto stream = host->streams()[0];
    EXPECT_EQ(stream->kind(), FakeStreamKind::Loopback);
    EXPECT_TRUE(stream->playing());
    EXPECT_TRUE(capture.running());

    const auto tone = stereo_tone(960 * 5, 48000);
    // The step counts floats, not frames: 960 floats are 480 stereo frames. Ten buffers of 10 ms
    // make 100 ms, hence five packets of 20 ms below.
    for (std::size_t at = 0; at < tone.size(); at += 960) {  // 10 ms buffers
        ASSERT_TRUE(stream->pump_input(std::span<const float>(tone.data() + at, 960)));
    }
    const auto packets = wait_for_packets(capture, 5);
    ASSERT_EQ(packets.size(), 5u);
    for (std::uint32_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i].seq, i);
        EXPECT_EQ(packets[i].frame_ms, 20);
        EXPECT_EQ(packets[i].channels, 2);
        EXPECT_FALSE(packets[i].data.empty());
        EXPECT_LE(packets[i].data.size(), kMaxStreamPacketBytes);
    }
    EXPECT_TRUE(log.contains("info 🔊🎤 System audio capture: Speakers @ 48000Hz, 2ch, F32"));
    EXPECT_TRUE(log.contains("info 🔊🎤 System audio capture ready: Speakers @ 48000Hz"));

    stop_system_capture(capture);
    EXPECT_TRUE(stream->dropped());
    EXPECT_FALSE(capture.running());
    const auto lines = log.lines();
    // The worker may see the stop before or after the device stream is closed.
    ASSERT_GE(lines.size(), 3u);
    // Two equal lines are expected: the idle test shows that stopping logs one by itself, and the
    // other comes with the closing of the device stream. The worker's line may fall before or
    // between them but not last, so the worker has ended by the time the final line is written.
    const std::vector<std::string> last(lines.end() - 3, lines.end());
    EXPECT_EQ(std::count(last.begin(), last.end(), "info 🔊🎤 System audio capture stopped"), 2);
    EXPECT_EQ(std::count(last.begin(), last.end(), "info 🔊🎤 System audio worker stopped"), 1);
    EXPECT_EQ(last.back(), "info 🔊🎤 System audio capture stopped");
}

TEST(SystemAudioCapture, RestartNumbersFromZeroOnANewStream) {
    auto host = host_with(speakers());
    SystemAudioCapture capture(std::make_shared<AudioStats>(), host);
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(start_system_capture(capture).ok());
        // The host goes on listing streams that were closed, so the newest is at the back and the
        // count at the end is 2.
        auto stream = host->streams().back();
        const auto tone = stereo_tone(1920, 48000);
        // 1920 stereo frames in one buffer are 40 ms, so one pump must give two packets.
        ASSERT_TRUE(stream->pump_input(std::span<const float>(tone)));
        const auto packets = wait_for_packets(capture, 2);
        ASSERT_EQ(packets.size(), 2u);
        EXPECT_EQ(packets[0].seq, 0u);
        EXPECT_EQ(packets[1].seq, 1u);
        stop_system_capture(capture);
    }
    EXPECT_EQ(host->streams().size(), 2u);
}

TEST(SystemAudioCapture, DeviceAt44100HzIsConvertedTo48kHzFrames) {
    auto host = host_with(speakers(44100, 2, SampleFormat::I16));
    auto stats = std::make_shared<AudioStats>();
    SystemAudioCapture capture(stats, host);
    ASSERT_TRUE(start_system_capture(capture).ok());
    auto stream = host->streams()[0];
    // Each chunk of 882 device frames (20 ms) converts to exactly 960 frames at 48 kHz: one
    // packet. The next chunk is handed over once the worker has caught up, so that the
    // loopback ring never overflows.
    std::vector<std::int16_t> buffer(882);  // 441 stereo frames: 10 ms
    std::vector<SystemAudioPacket> packets;
    for (std::size_t chunk = 1; chunk <= 20; ++chunk) {
        ASSERT_TRUE(stream->pump_input(std::span<const std::int16_t>(buffer)));
        ASSERT_TRUE(stream->pump_input(std::span<const std::int16_t>(buffer)));
        // Asks for just what is still missing: in chunk 3 with 2 packets held, 1. The `min` keeps
        // the unsigned subtraction from wrapping when more packets than chunks have come, and
        // gives 0, which does not wait.
        for (auto& p : wait_for_packets(capture, chunk - std::min(chunk, packets.size()))) {
            packets.push_back(std::move(p));
        }
    }
    // Gives any surplus packet time to appear, so that the count of 20 is also an upper limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (auto& p : capture.take_packets()) {
        packets.push_back(std::move(p));
    }
    // Without overruns, a wrong packet count points to the conversion and not to lost input.
    EXPECT_EQ(stats->input_overruns.load(), 0u);
    EXPECT_EQ(packets.size(), 20u);
    for (std::uint32_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i].seq, i);
    }
}

TEST(SystemAudioCapture, StreamErrorsAreLoggedAndCounted) {
    StreamLogCapture log({"audio::stream::input::wasapi_loopback"});
    auto host = host_with(speakers());
    auto stats = std::make_shared<AudioStats>();
    SystemAudioCapture capture(stats, host);
    ASSERT_TRUE(start_system_capture(capture).ok());
    ASSERT_TRUE(host->streams()[0]->inject_error("device unplugged"));
    // Device errors share the counter of input overruns, so this figure alone does not tell the
    // two apart.
    EXPECT_EQ(stats->input_overruns.load(), 1u);
    EXPECT_TRUE(log.contains("error System audio capture error: device unplugged"));
}

TEST(SystemAudioCapture, FailedStartsLeaveTheCaptureIdleWithNothingOpen) {
    struct Case {
        // Without a value the host has no output device to offer.
        std::optional<FakeDeviceSpec> device;
        std::string error;
    };
    FakeDeviceSpec no_output;
    no_output.name = "Microphone";
    no_output.input = DeviceConfig{};
    // `broken` fails when the stream is built and `silent` only when it is told to play, so the
    // second checks that a stream already built is closed again.
    FakeDeviceSpec broken = speakers();
    broken.build_error = "cannot connect";
    FakeDeviceSpec silent = speakers();
    silent.play_error = "cannot start";
    const std::vector<Case> cases = {
        {std::nullopt, "No default output device for loopback capture"},
        {no_output, "Failed to get output config for loopback: Device does not support output"},
        {speakers(48000, 2, SampleFormat::I32), "Unsupported sample format: I32"},
        {broken, "cannot connect"},
        {silent, "cannot start"},
    };
    for (const Case& c : cases) {
        auto host = host_with(c.device);
        SystemAudioCapture capture(std::make_shared<AudioStats>(), host);
        auto started = start_system_capture(capture);
        ASSERT_FALSE(started.ok()) << c.error;
        EXPECT_EQ(started.error().message, c.error);
        EXPECT_FALSE(capture.running());
        EXPECT_TRUE(capture.take_packets().empty());
        // Failures before a stream exists leave this list empty; otherwise each stream must have
        // been closed by the failed start itself, as `capture` is still alive here.
        for (const auto& stream : host->streams()) {
            EXPECT_TRUE(stream->dropped()) << c.error;
        }
    }
}

}  // namespace
}  // namespace audio::stream
