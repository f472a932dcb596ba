// Stream-sound playback on the scripted audio host: opening, playing, volume, mute, release.

#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/stream/output.hpp"
#include "platform/audio/fake_host.hpp"
#include "stream_log_capture.hpp"
#include "stream_test_support.hpp"

namespace audio::stream {
namespace {

using platform::audio::DeviceConfig;
using platform::audio::FakeDeviceSpec;
using platform::audio::FakeStream;
using platform::audio::SampleFormat;

// Opus packets of a steady 0.5 amplitude 1 kHz tone, left and right in phase.
std::vector<std::vector<std::uint8_t>> tone_packets(int count) {
    return stereo_tone_packets(count, 1000.0f, 0.5f, 128000);
}

// RMS of `count` samples from `from` on (to the end when count is 0).
float rms(const std::vector<float>& v, std::size_t from, std::size_t count = 0) {
    const std::size_t end = count == 0 ? v.size() : std::min(v.size(), from + count);
    double sum = 0;
    for (std::size_t i = from; i < end; ++i) {
        sum += double(v[i]) * v[i];
    }
    // An empty range, or a `from` beyond the data, gives 0 rather than a division by zero or a
    // wrapped count.
    return end > from ? float(std::sqrt(sum / double(end - from))) : 0.0f;
}

// Pumps 10 ms device buffers until `samples` have been played or a deadline passes.
std::vector<float> play(FakeStream& stream, std::size_t samples) {
    std::vector<float> out;
    // 480 frames are 10 ms at 48 kHz, so one pass adds 960 samples on a stereo device and 480 on a
    // mono one. The result is rounded up to whole buffers, and is shorter if the stream refuses a
    // pump or time runs out.
    std::vector<float> buffer(480 * stream.config().channels);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (out.size() < samples && std::chrono::steady_clock::now() < deadline) {
        if (!stream.pump_output(std::span<float>(buffer))) {
            break;
        }
        out.insert(out.end(), buffer.begin(), buffer.end());
        // Pumping can run faster than real time; the pause leaves the worker time to refill the
        // ring.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return out;
}

// Plays until the output is no longer silent; returns what followed the silence.
std::vector<float> play_sound(FakeStream& stream, std::size_t samples) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::vector<float> out;
    while (std::chrono::steady_clock::now() < deadline) {
        // Silent blocks are overwritten and so thrown away; the first with an RMS above 0.01 stays
        // at the front of the result. If sound never comes, the last silent block is kept and the
        // caller's level check fails.
        out = play(stream, 960);
        if (rms(out, 0) > 0.01f) {
            break;
        }
    }
    auto rest = play(stream, samples);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

TEST(StreamOutput, FailedOpensReturnTheirTextAndLeaveNothingRunning) {
    struct Case {
        std::optional<FakeDeviceSpec> device;
        std::string error;
    };
    FakeDeviceSpec no_output;
    no_output.name = "Microphone";
    no_output.input = DeviceConfig{};
    // `broken` fails while the stream is built, `silent` only when it is told to play.
    FakeDeviceSpec broken = speakers();
    broken.build_error = "cannot connect";
    FakeDeviceSpec silent = speakers();
    silent.play_error = "cannot start";
    const std::vector<Case> cases = {
        {std::nullopt, "No default output device available"},
        {no_output, "Failed to get default output config: Device does not support output"},
        {speakers(48000, 2, SampleFormat::F64), "Unsupported format: F64"},
        {broken, "cannot connect"},
        {silent, "cannot start"},
    };
    for (const Case& c : cases) {
        StreamLogCapture log({"audio::stream::output"});
        auto host = host_with(c.device);
        auto opened = open_stream_output(make_f32(0.0f), host);
        ASSERT_FALSE(opened.ok()) << c.error;
        EXPECT_EQ(opened.error().message, c.error);
        for (const auto& stream : host->streams()) {
            EXPECT_TRUE(stream->dropped()) << c.error;
        }
        // Holds for the last three cases: the unsupported format, too, is reported only after the
        // worker has started. The worker ends before the output is dropped.
        if (c.device && c.device->output) {
            // The worker had started: it was stopped again before the error came back.
            EXPECT_TRUE(log.contains("info Stream audio worker stopped")) << c.error;
            EXPECT_EQ(log.lines().back(), "info Stream audio output dropped") << c.error;
        }
    }
}

TEST(StreamOutput, PlaysDecodedPacketsAtTheirLevelAndFollowsVolumeAndMute) {
    StreamLogCapture log({"audio::stream::output", "audio::stream::decoder"});
    auto host = host_with(speakers());
    auto opened = open_stream_output(nullptr, host);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    StreamDecoder decoder = std::move(opened).value();
    EXPECT_TRUE(log.contains("info Stream audio output: Speakers @ 48000Hz, 2ch, F32"));
    EXPECT_TRUE(log.contains("info 🔊🎬 Stream audio output started"));
    auto stream = host->streams().at(0);

    // Four packets (7680 samples) fit the ring at once; more would overflow it.
    const auto packets = tone_packets(12);
    std::uint32_t seq = 0;
    for (int i = 0; i < 4; ++i, ++seq) {
        decoder.push_packet(packets[seq], seq);
    }
    const auto played = play_sound(*stream, 7680);
    // A 0.5 sine has an RMS of 0.354; skip the first block while the codec settles.
    EXPECT_NEAR(rms(played, 960, 4800), 0.354f, 0.03f);

    // The volume is held to 0 to 2, so both out-of-range requests read back changed.
    decoder.set_volume(3.0f);
    EXPECT_EQ(decoder.volume(), 2.0f);
    decoder.set_volume(-1.0f);
    EXPECT_EQ(decoder.volume(), 0.0f);
    // Set before the next packets go in, so the whole stretch plays at half amplitude: 0.354 / 2 =
    // 0.177.
    decoder.set_volume(0.5f);
    for (int i = 0; i < 4; ++i, ++seq) {
        decoder.push_packet(packets[seq], seq);
    }
    const auto softer = play_sound(*stream, 7680);
    EXPECT_NEAR(rms(softer, 960, 4800), 0.177f, 0.02f);

    decoder.set_muted(true);
    EXPECT_TRUE(decoder.muted());
    for (int i = 0; i < 4; ++i, ++seq) {
        decoder.push_packet(packets[seq], seq);
    }
    // Gives the threads time to work through the packets before the output is read. Only the
    // second half is judged, so sound still dying away after the mute does not count.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const auto muted = play(*stream, 9600);
    EXPECT_LT(rms(muted, muted.size() / 2), 1e-6f);
}

TEST(StreamOutput, OneChannelDeviceGetsTheMeanOfLeftAndRight) {
    auto host = host_with(speakers(48000, 1));
    auto opened = open_stream_output(nullptr, host);
    ASSERT_TRUE(opened.ok());
    auto stream = host->streams().at(0);
    // The tone has left and right in phase, so their mean keeps the full level; channels in
    // opposite phase would cancel out.
    const auto packets = tone_packets(4);
    for (std::uint32_t i = 0; i < packets.size(); ++i) {
        opened->push_packet(packets[i], i);
    }
    // Four packets of 960 frames give 3840 mono samples, and the 480 skipped below are 10 ms.
    const auto played = play_sound(*stream, 3840);
    EXPECT_NEAR(rms(played, 480, 2400), 0.354f, 0.03f);
}

TEST(StreamOutput, DeviceAt44100HzPlaysTheConvertedSound) {
    auto host = host_with(speakers(44100, 2, SampleFormat::I16));
    StreamLogCapture log({"audio::stream::output"});
    auto opened = open_stream_output(make_f32(0.0f), host);
    ASSERT_TRUE(opened.ok());
    auto stream = host->streams().at(0);
    const auto packets = tone_packets(10);
    for (std::uint32_t i = 0; i < packets.size(); ++i) {
        opened->push_packet(packets[i], i);
    }
    // 441 stereo frames: 10 ms at the device's rate.
    std::vector<std::int16_t> buffer(441 * 2);
    std::vector<float> played;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Ten packets are 200 ms, which is 8820 device frames or 17640 samples.
    while (played.size() < 2 * 8820 && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(stream->pump_output(std::span<std::int16_t>(buffer)));
        for (auto s : buffer) {
            // Maps the 16-bit range to -1 up to just under 1, the scale of the tone's amplitude.
            played.push_back(static_cast<float>(s) / 32768.0f);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Leading silence while the first frames arrive; the tone's level afterwards.
    float peak = 0.0f;
    // A peak can be taken without knowing where the silence ends, unlike an RMS.
    for (float v : played) {
        peak = std::max(peak, std::fabs(v));
    }
    EXPECT_NEAR(peak, 0.5f, 0.06f);
    // The device rate differs from the 48 kHz of the decoded sound, so the worker must report that
    // it resamples.
    EXPECT_TRUE(log.contains(
        "info 🔊🎬 Stream audio worker started (device 44100Hz, resample=true, voice_cancel=true)"));
}

TEST(StreamOutput, ReleaseEndsDecoderThenOutputInOrder) {
    StreamLogCapture log({"audio::stream::output", "audio::stream::decoder"});
    auto host = host_with(speakers());
    {
        auto opened = open_stream_output(nullptr, host);
        ASSERT_TRUE(opened.ok());
        // Leaving the block destroys the decoder object and the checks follow at once, so the
        // release must be complete, with threads ended and the stream closed, when the destructor
        // returns.
        opened->push_packet(tone_packets(1)[0], 0);
    }
    EXPECT_TRUE(host->streams().at(0)->dropped());
    // The start lines of the two threads may come in either order; only the release order counts.
    std::vector<std::string> endings;
    // Only closing lines are kept. They must run along the path of the sound: the decoder thread
    // that makes the frames ends first, then the worker that takes them, then the output.
    for (const auto& line : log.lines()) {
        if (line.ends_with("stopped") || line.ends_with("dropped")) {
            endings.push_back(line);
        }
    }
    EXPECT_EQ(endings,
              (std::vector<std::string>{
                  "info 🔊🎬 Stream decoder thread stopped", "info 🔊🎬 Stream decoder dropped",
                  "info Stream audio worker stopped", "info Stream audio output dropped"}));
}

}  // namespace
}  // namespace audio::stream
