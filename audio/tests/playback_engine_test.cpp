// AudioEngine on the fake device backend: start failures and their log lines, the setters'
// clamps, device changes, peers, and voice from packet to device.
#include <gtest/gtest.h>
#include <opus.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <thread>

#include "audio/engine.hpp"
#include "platform/audio/fake_host.hpp"

namespace {

using audio::AudioEngine;
using audio::AudioSettings;
using platform::audio::DeviceConfig;
using platform::audio::FakeDeviceSpec;
using platform::audio::FakeHost;
using platform::audio::FakeStream;
using platform::audio::FakeStreamKind;
using platform::audio::SampleFormat;

FakeDeviceSpec device(std::string name, bool input) {
    FakeDeviceSpec spec;
    spec.name = std::move(name);
    // 48 kHz mono is what the sample counts in the tests rely on: 480 samples are 10 ms, and 7200
    // are 150 ms.
    DeviceConfig config{48000, 1, SampleFormat::F32, std::nullopt};
    (input ? spec.input : spec.output) = config;
    return spec;
}

// Mic and Speakers are the defaults, used when a test names no device. Webcam and Headset are
// there to be chosen by name. Each call builds a separate host, so the tests share no streams.
std::shared_ptr<FakeHost> make_host() {
    auto host = std::make_shared<FakeHost>(
        std::vector<FakeDeviceSpec>{device("Mic", true), device("Webcam", true)},
        std::vector<FakeDeviceSpec>{device("Speakers", false), device("Headset", false)});
    host->set_default_input(device("Mic", true));
    host->set_default_output(device("Speakers", false));
    return host;
}

// Linux keeps one entry per thread in this directory, and a default-constructed iterator marks its
// end. The count takes in threads that have nothing to do with the engine, so only the difference
// between two calls means something.
std::size_t thread_count() {
    auto tasks = std::filesystem::directory_iterator("/proc/self/task");
    return static_cast<std::size_t>(std::distance(tasks, std::filesystem::directory_iterator{}));
}

// Collects the "audio" target's lines while alive.
class LogCapture {
  public:
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(200)) {
        // spdlog throws when a name is registered twice, so an existing "audio" logger has to go
        // before the new one is added.
        spdlog::drop("audio");
        auto logger = std::make_shared<spdlog::logger>("audio", sink_);
        // Debug level lets the quieter lines through to contains(); errors() picks out its own
        // level. The sink holds the last 200 messages, and older ones fall out.
        logger->set_level(spdlog::level::debug);
        spdlog::register_logger(logger);
    }
    ~LogCapture() { spdlog::drop("audio"); }
    std::vector<std::string> errors() const {
        std::vector<std::string> lines;
        // Raw messages carry the bare text without time or level, so a test can compare whole
        // lines exactly. contains() looks at formatted lines, which have such a prefix, and
        // therefore searches for a substring.
        for (auto& line : sink_->last_raw()) {
            if (line.level == spdlog::level::err) {
                lines.emplace_back(line.payload.begin(), line.payload.end());
            }
        }
        return lines;
    }
    bool contains(const std::string& text) const {
        for (auto& line : sink_->last_formatted()) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

  private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// The host goes on listing streams after they are dropped, so the search runs from the newest
// backwards and skips those. After a device change this finds the stream now in use. The result is
// null when no stream of that kind is open, so callers assert on it first.
std::shared_ptr<FakeStream> last_stream(FakeHost& host, FakeStreamKind kind) {
    auto streams = host.streams();
    for (auto it = streams.rbegin(); it != streams.rend(); ++it) {
        if ((*it)->kind() == kind && !(*it)->dropped()) {
            return *it;
        }
    }
    return nullptr;
}

// Pumps 10 ms output buffers until one is louder than `level`, for at most attempts x 5 ms.
bool plays_sound(FakeStream& stream, float level = 0.01f, int attempts = 200) {
    // Samples are interleaved: 480 per channel are 10 ms at 48 kHz.
    std::vector<float> buffer(480 * stream.config().channels);
    for (int attempt = 0; attempt < attempts; ++attempt) {
        // Cleared before each pump, so that a sample left from the previous round can't pass for
        // new sound.
        std::fill(buffer.begin(), buffer.end(), 0.0f);
        stream.pump_output(std::span<float>(buffer));
        for (float s : buffer) {
            if (std::fabs(s) > level) {
                return true;
            }
        }
        // The pause gives the engine's own threads time to produce audio. A test expecting silence
        // sits through all attempts: 40 of them take at least 200 ms and pull 400 ms of sound.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TEST(PlaybackEngine, StartFailsOnlyWhenNeitherSideOpensAndLogsTheLines) {
    struct Case {
        const char* what;
        std::optional<std::string> input;
        std::optional<std::string> output;
        std::optional<std::string> start_error;   // none: the engine runs
        std::optional<std::string> input_error;   // why the running engine has no capture
        std::optional<std::string> output_error;  // why the running engine has no playback
        std::vector<std::string> lines;
    };
    // An empty device name means the default, which exists on this host, so only the named devices
    // fail. When both fail, start() returns the output's error, and the input's failure shows only
    // in the log.
    const Case cases[] = {
        {"playback fails, capture opens",
         std::nullopt,
         "Nowhere",
         std::nullopt,
         std::nullopt,
         "Output device 'Nowhere' not found",
         {"Voice output failed to start: Output device 'Nowhere' not found"}},
        {"both fail",
         "Gone",
         "Nowhere",
         "Output device 'Nowhere' not found",
         std::nullopt,
         std::nullopt,
         {"Voice output failed to start: Output device 'Nowhere' not found",
          "Voice input failed to start (playback also failed): Input device 'Gone' not found"}},
        {"only capture fails",
         "Gone",
         std::nullopt,
         std::nullopt,
         "Input device 'Gone' not found",
         std::nullopt,
         {"Voice input failed to start (playback is still running): Input device 'Gone' not "
          "found"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        auto host = make_host();
        // Taken after the host and the logger exist, so that any threads of theirs belong to the
        // baseline.
        std::size_t threads_before = thread_count();
        AudioSettings settings;
        settings.input.device = c.input;
        settings.output.device = c.output;
        auto engine = AudioEngine::start(settings, host);
        // The whole list is compared, so an extra line fails too, and so does a changed order: the
        // output's failure is logged before the input's.
        EXPECT_EQ(log.errors(), c.lines);
        if (c.start_error) {
            ASSERT_FALSE(engine);
            EXPECT_EQ(engine.error().message, *c.start_error);
            EXPECT_EQ(thread_count(), threads_before) << "a failed start leaves no thread";
            // Dropped streams stay in the host's list, so a stream opened during the failed start
            // would show up here if it were still held.
            for (const auto& stream : host->streams()) {
                EXPECT_TRUE(stream->dropped());
            }
            // There is no engine to look at after a failed start, and the checks below would
            // dereference an empty result.
            continue;
        }
        ASSERT_TRUE(engine) << engine.error().message;
        // Both sides are optional strings: with no error expected, the engine has to report none,
        // not an empty text.
        EXPECT_EQ((*engine)->input_start_error(), c.input_error);
        EXPECT_EQ((*engine)->output_start_error(), c.output_error);
        EXPECT_EQ((*engine)->has_capture(), !c.input_error);
        EXPECT_EQ((*engine)->has_playback(), !c.output_error);
        (*engine)->stop();
        EXPECT_EQ(thread_count(), threads_before) << "a stopped engine leaves no thread";
    }
}

// A machine without a microphone: the others are heard, and a microphone that appears later
// is opened without touching the playback.
TEST(PlaybackEngine, WithoutAMicrophoneItPlaysAndALaterInputStartsCapture) {
    auto host = make_host();
    // The list and the default are separate in the fake host, so both have to be cleared to play a
    // machine without a microphone, and both set again further down.
    host->set_inputs({});
    host->set_default_input(std::nullopt);
    auto engine = AudioEngine::start({}, host);
    ASSERT_TRUE(engine) << engine.error().message;
    // The first star opens the result and the second the pointer inside it. `engine` keeps the
    // ownership, so the reference is good for the rest of the test.
    AudioEngine& e = **engine;
    EXPECT_EQ(e.input_start_error(), "No default input device available");
    EXPECT_FALSE(e.has_capture());
    auto output = last_stream(*host, FakeStreamKind::Output);
    ASSERT_TRUE(output);
    // A notification is made by the engine itself, so it proves that playback works without a peer
    // or a packet.
    e.play_sound(audio::Sound::UserJoined);
    EXPECT_TRUE(plays_sound(*output));

    host->set_inputs({device("Mic", true)});
    host->set_default_input(device("Mic", true));
    // No name means the default input, which now exists. The same request could not have worked a
    // moment ago.
    ASSERT_TRUE(e.set_input_device(std::nullopt));
    EXPECT_TRUE(e.has_capture());
    EXPECT_FALSE(output->dropped()) << "the playback was not restarted";
    // Compares the pointers, not the devices: a stream reopened on the same Speakers would be a
    // different object and fail here.
    EXPECT_EQ(last_stream(*host, FakeStreamKind::Output), output);
}

TEST(PlaybackEngine, SettersClampTheirValues) {
    AudioSettings settings;
    settings.output.gain = 3.5f;  // taken as found at start
    // Unlike the output gain, the gate threshold and the input gain are limited at start: 0.9
    // becomes 0.5 and -1 becomes 0.
    settings.gate_threshold = 0.9f;
    settings.input.gain = -1.0f;
    auto engine = AudioEngine::start(settings, make_host());
    ASSERT_TRUE(engine) << engine.error().message;
    AudioEngine& e = **engine;
    EXPECT_FLOAT_EQ(e.output_volume(), 3.5f);
    EXPECT_FLOAT_EQ(e.controls().gate_threshold->load(), 0.5f);
    EXPECT_FLOAT_EQ(e.controls().gain.load(), 0.0f);

    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float value;
        float gate;
        float gain;
    };
    // One value goes through all three setters. The gate is held to 0.001 to 0.5 and both gains to
    // 0 to 2, so 3 gives 0.5 and 2. NaN has to end at the lower bounds; it needs care because
    // comparisons with it are false, so std::clamp would let it through.
    for (Case c : {Case{0.0f, 0.001f, 0.0f}, Case{1.0f, 0.5f, 1.0f}, Case{3.0f, 0.5f, 2.0f},
                   Case{-1.0f, 0.001f, 0.0f}, Case{nan, 0.001f, 0.0f}}) {
        e.set_gate_threshold(c.value);
        e.set_input_gain(c.value);
        e.set_output_volume(c.value);
        EXPECT_FLOAT_EQ(e.controls().gate_threshold->load(), c.gate) << c.value;
        EXPECT_FLOAT_EQ(e.controls().gain.load(), c.gain) << c.value;
        EXPECT_FLOAT_EQ(e.output_volume(), c.gain) << c.value;
    }
}

TEST(PlaybackEngine, MuteAndDeafenCombine) {
    auto engine = AudioEngine::start({}, make_host());
    ASSERT_TRUE(engine);
    AudioEngine& e = **engine;
    EXPECT_FALSE(e.input_muted());
    // Capture is silent while either flag is set, and the two are kept apart. Undeafening
    // therefore must not lift a mute the user set, and unmuting must not open the microphone of a
    // deafened user.
    e.set_deafened(true);
    EXPECT_TRUE(e.input_muted());
    e.set_muted(false);
    EXPECT_TRUE(e.input_muted()) << "deafened keeps capture muted";
    e.set_muted(true);
    e.set_deafened(false);
    EXPECT_TRUE(e.input_muted()) << "own mute stays";
    e.set_muted(false);
    EXPECT_FALSE(e.input_muted());
}

// Voice encoded or still queued when the user mutes (or deafens) must not go out after it.
TEST(PlaybackEngine, MuteAndDeafenDiscardTheVoiceQueuedBeforeThem) {
    // The member pointer lets the same scenario run for both setters.
    struct Case {
        const char* what;
        void (AudioEngine::*silence)(bool);
    };
    for (const Case& c :
         {Case{"mute", &AudioEngine::set_muted}, Case{"deafen", &AudioEngine::set_deafened}}) {
        SCOPED_TRACE(c.what);
        auto host = make_host();
        auto engine = AudioEngine::start({}, host);
        ASSERT_TRUE(engine);
        AudioEngine& e = **engine;
        auto input = last_stream(*host, FakeStreamKind::Input);
        ASSERT_TRUE(input);
        // 150 ms of a loud tone at once: more than the capture and the encoder take in one go.
        std::vector<float> tone(7200);
        for (std::size_t i = 0; i < tone.size(); ++i) {
            tone[i] = 0.3f * std::sin(static_cast<float>(i) * 0.04f);
        }
        ASSERT_TRUE(input->pump_input(std::span<const float>(tone)));
        // Muting proves nothing unless packets are already queued, so the test first waits for
        // three. The deadline keeps a stalled encoder from hanging it, and the assertion after the
        // loop then names that cause.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (e.encoded_packets().size() < 3 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_GE(e.encoded_packets().size(), 3u) << "the tone was never encoded";
        (e.*c.silence)(true);
        // Stopping lets the capture and the encoder finish with whatever they still held.
        e.stop();
        // At least three packets were queued before the call, so finding at most one now shows
        // that they were thrown away. Draining after stop() also catches voice that was still on
        // its way through the capture or the encoder.
        EXPECT_LE(e.encoded_packets().drain().size(), 1u)
            << "only a frame being encoded at that instant may still come out";
    }
}

TEST(PlaybackEngine, PeersKeepTheirSettings) {
    auto engine = AudioEngine::start({}, make_host());
    ASSERT_TRUE(engine);
    AudioEngine& e = **engine;
    // Settings may come before the peer itself: they are stored for an unknown id, and add_peer()
    // must not reset them to the defaults that peer 6 gets below.
    e.set_peer_audio(5, 0.3f, true);
    EXPECT_EQ(e.peer_volume(5), (audio::PeerVolume{0.3f, true}));
    e.add_peer(5);
    EXPECT_EQ(e.peer_volume(5), (audio::PeerVolume{0.3f, true})) << "a known peer keeps them";
    e.add_peer(6);
    EXPECT_EQ(e.peer_volume(6), (audio::PeerVolume{1.0f, false}));
    e.remove_peer(6);
    // Removal forgets the settings altogether: the answer is no value, not the default volume.
    EXPECT_FALSE(e.peer_volume(6).has_value());
}

TEST(PlaybackEngine, OutputDeviceChangeKeepsDeafenAndVolume) {
    auto host = make_host();
    // Declared before the engine, so it is destroyed after it and still collects what the engine
    // logs while shutting down.
    LogCapture log;
    auto engine = AudioEngine::start({}, host);
    ASSERT_TRUE(engine);
    AudioEngine& e = **engine;
    e.set_deafened(true);
    e.set_output_volume(0.5f);

    auto missing = e.set_output_device("Nowhere");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Output device 'Nowhere' not found");
    // A failed change leaves the engine without playback instead of going back to Speakers.
    // Deafen, volume and waiting sounds have to survive this gap, because the next successful
    // change takes them up again.
    EXPECT_FALSE(e.has_playback());
    for (int i = 0; i < 6; ++i) {
        e.play_sound(audio::Sound::UserJoined);  // queued up to 4, the rest dropped
    }

    ASSERT_TRUE(e.set_output_device("Headset"));
    EXPECT_TRUE(log.contains("Output device changed"));
    EXPECT_TRUE(e.has_playback());
    EXPECT_TRUE(e.deafened());
    EXPECT_FLOAT_EQ(e.output_volume(), 0.5f);
    // Dropped streams are skipped, so this can only be the stream opened for the new device.
    auto stream = last_stream(*host, FakeStreamKind::Output);
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->device_name(), "Headset");
    // The engine is still deafened here, so this also shows that deafening silences voices but not
    // notifications.
    e.play_sound(audio::Sound::UserLeft);
    EXPECT_TRUE(plays_sound(*stream)) << "notifications play on the new device";
}

TEST(PlaybackEngine, InputDeviceChangeAndItsFailure) {
    auto host = make_host();
    LogCapture log;
    auto engine = AudioEngine::start({}, host);
    ASSERT_TRUE(engine);
    AudioEngine& e = **engine;
    ASSERT_TRUE(e.set_input_device("Webcam"));
    // The log writes a named device as Some("...") and the default as None, as the last part of
    // this test checks.
    EXPECT_TRUE(log.contains("set_input_device called with: Some(\"Webcam\")"));
    EXPECT_TRUE(log.contains("Input device changed successfully"));
    auto failed = e.set_input_device("Gone");
    ASSERT_FALSE(failed);
    // As with the output, a failed change ends capture; Webcam is not taken up again. Asking for
    // the default afterwards recovers without a new engine.
    EXPECT_FALSE(e.has_capture());
    // Earlier errors may stand in the list, so only the latest one is compared.
    EXPECT_EQ(log.errors().back(), "start_input failed: Input device 'Gone' not found");
    ASSERT_TRUE(e.set_input_device(std::nullopt));
    EXPECT_TRUE(log.contains("set_input_device called with: None"));
    EXPECT_TRUE(e.has_capture());
}

TEST(PlaybackEngine, ReceivedVoiceReachesTheDeviceUnlessThePeerIsMuted) {
    auto host = make_host();
    auto engine = AudioEngine::start({}, host);
    ASSERT_TRUE(engine);
    AudioEngine& e = **engine;
    auto stream = last_stream(*host, FakeStreamKind::Output);
    ASSERT_TRUE(stream);

    int error = 0;
    // One encoder serves both calls of `send`, since the second batch carries on the same Opus
    // stream.
    OpusEncoder* encoder = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
    auto send = [&](std::uint64_t peer, std::uint32_t from, std::uint32_t count) {
        for (std::uint32_t seq = from; seq < from + count; ++seq) {
            std::vector<float> pcm(480);
            for (std::size_t i = 0; i < pcm.size(); ++i) {
                // The phase comes from the sequence number, so the tone runs on without a break
                // between packets and between the two batches.
                pcm[i] = 0.5f * std::sin(static_cast<float>(seq * 480 + i) * 0.06f);
            }
            std::vector<std::uint8_t> data(256);
            int size = opus_encode_float(encoder, pcm.data(), 480, data.data(), 256);
            data.resize(static_cast<std::size_t>(size));
            e.push_packet(audio::VoicePacket{data, peer, seq, seq * 480});
        }
    };
    e.add_peer(9);
    e.set_peer_audio(9, 1.0f, true);
    // Twenty packets are 200 ms of voice with a peak of 0.5, ten times the level that the next
    // line would count as sound.
    send(9, 0, 20);
    EXPECT_FALSE(plays_sound(*stream, 0.05f, 40)) << "a muted peer is silent";
    e.set_peer_audio(9, 1.0f, false);
    // Numbering goes on at 20, so the decoder sees one unbroken stream, and the mute flag is what
    // differs from the first batch.
    send(9, 20, 30);
    EXPECT_TRUE(plays_sound(*stream, 0.05f));
    // Fifty packets were sent. Asking for 30 keeps the check independent of whether those sent
    // during the mute are counted.
    EXPECT_GE(e.stats()->packets_received.load(), 30u);
    opus_encoder_destroy(encoder);
}

}  // namespace

namespace {

// Two engines share one host but use different devices. Stopping the first must leave the second's
// stream open and audible, so nothing the second needs may belong to the first.
TEST(PlaybackEngine, ASecondEngineStartsWhileTheFirstRuns) {
    auto host = make_host();
    auto first = AudioEngine::start({}, host);
    ASSERT_TRUE(first);
    AudioSettings other;
    other.output.device = "Headset";
    other.input.device = "Webcam";
    auto second = AudioEngine::start(other, host);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_TRUE((*first)->has_playback());
    EXPECT_TRUE((*second)->has_playback());
    (*first)->stop();
    // The first engine's stream is dropped by now, so the newest open output has to be the
    // second's.
    auto stream = last_stream(*host, FakeStreamKind::Output);
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->device_name(), "Headset");
    (*second)->play_sound(audio::Sound::UserJoined);
    EXPECT_TRUE(plays_sound(*stream));
}

}  // namespace
