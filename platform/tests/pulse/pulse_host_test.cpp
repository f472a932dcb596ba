// Against the private PulseAudio daemon of the test run (null sink "test", 48 kHz, default).

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/audio/host.hpp"
#include "platform/realtime.hpp"
#include "test_support/log_capture.hpp"

using namespace std::chrono_literals;
using namespace platform::audio;

namespace {

// Gives each test the default host. A skip in SetUp also keeps the test body from running, so no
// test goes on to use an empty host_.
class PulseHost : public testing::Test {
  protected:
    void SetUp() override {
        if (std::getenv("PULSE_SERVER") == nullptr) {
            GTEST_SKIP() << "needs the PulseAudio daemon that scripts/test starts";
        }
        set_default_host(nullptr);
        host_ = default_host();
    }

    std::shared_ptr<Host> host_;
};

// Returns what the command wrote to standard output, newlines included. The exit status is dropped
// and a failed popen gives an empty string, so callers can judge success only by the text.
std::string run(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        // A line longer than 255 characters arrives in several pieces, which the appending joins
        // again.
        while (fgets(buffer, sizeof buffer, pipe) != nullptr) {
            out += buffer;
        }
        pclose(pipe);
    }
    return out;
}

TEST_F(PulseHost, ListsTheNullSinkAsDefaultOutputAndNoMonitorAsInput) {
    auto outputs = host_->output_devices();
    ASSERT_TRUE(outputs.ok()) << outputs.error().message;
    bool found = false;
    for (const auto& device : *outputs) {
        found = found || device->name().value() == "Null Output";
    }
    EXPECT_TRUE(found);
    auto def = host_->default_output_device();
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->name().value(), "Null Output");
    auto config = def->default_output_config();
    ASSERT_TRUE(config.ok());
    // These three values are the null sink's own format. The loopback test records in this format,
    // while its playback uses F32.
    EXPECT_EQ(config->sample_rate, 48000u);
    EXPECT_EQ(config->channels, 2);
    EXPECT_EQ(config->format, SampleFormat::I16);
    EXPECT_EQ(def->default_input_config().error().message, "Device does not support input");

    auto inputs = host_->input_devices();
    ASSERT_TRUE(inputs.ok());
    for (const auto& device : *inputs) {
        EXPECT_EQ(device->name().value().find("Monitor of"), std::string::npos);
    }
    // The daemon's default source is the sink's monitor, which is no microphone.
    EXPECT_EQ(host_->default_input_device(), nullptr);
}

TEST_F(PulseHost, PlaybackIsRecordedByTheLoopbackAndCallbacksStopOnDrop) {
    auto device = host_->default_output_device();
    ASSERT_NE(device, nullptr);

    // Play a 1 kHz tone of amplitude 0.5 in F32 (the server converts to the sink's format).
    auto phase = std::make_shared<double>(0.0);
    // Declared before the stream that writes to it: locals go in reverse order, so when a failed
    // assertion leaves the test early, the stream is destroyed before its counter. The same holds
    // for the recorder's counters.
    std::atomic<int> played{0};
    auto out = device->build_output_stream(
        StreamConfig{48000, 2, SampleFormat::F32, std::nullopt},
        [phase, &played](OutputData& data) {
            auto samples = data.as<float>();
            // Samples are interleaved, so i and i + 1 are the two channels of one frame. The bound
            // also covers an empty buffer.
            for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
                float x = static_cast<float>(0.5 * std::sin(*phase));
                *phase += 2.0 * std::numbers::pi * 1000.0 / 48000.0;
                // The phase moves on by 1000/48000 of a turn per frame, so one period takes 48
                // frames. It lives outside the callback's locals so that the tone runs on without
                // a jump from one buffer to the next.
                samples[i] = x;
                samples[i + 1] = x;
            }
            ++played;
        },
        nullptr);
    ASSERT_TRUE(out.ok()) << out.error().message;

    // Record it back in the sink's own format through its monitor.
    std::atomic<int> recorded{0};
    std::atomic<long> frames{0};
    std::atomic<double> peak{0.0};
    auto loop = device->build_input_stream(
        stream_config_of(*device->default_output_config()),
        [&](const InputData& data) {
            EXPECT_EQ(data.format(), SampleFormat::I16);
            double local = peak.load();
            for (std::int16_t s : data.as<std::int16_t>()) {
                // Dividing by 32768 maps I16 to -1..1; the tone's 0.5 comes back as about 16384.
                local = std::max(local, std::abs(s / 32768.0));
            }
            peak = local;
            // samples() counts both channels: 960 samples are 480 frames.
            frames += static_cast<long>(data.samples() / 2);
            ++recorded;
        },
        nullptr);
    ASSERT_TRUE(loop.ok()) << loop.error().message;
    // Recording starts before playback, so the first frames may be silence. That is why the wait
    // below asks for a peak as well as for a number of frames.
    ASSERT_TRUE((*loop)->play().ok());
    ASSERT_TRUE((*out)->play().ok());

    auto deadline = std::chrono::steady_clock::now() + 3s;
    // 24000 frames are half a second. The 0.45 lies just under the expected 0.5, so silence cannot
    // end the wait. At the deadline the loop gives up and the expectations below report what is
    // missing.
    while ((frames < 24000 || peak < 0.45) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_GE(frames.load(), 24000);
    // The bound works both ways: a conversion that makes the tone louder than 0.52 fails as surely
    // as one that makes it quieter than 0.48.
    EXPECT_NEAR(peak.load(), 0.5, 0.02);
    EXPECT_GT(played.load(), 10);

    // Destroys the stream itself, while the result object that held it stays in scope.
    out->reset();
    loop->reset();
    EXPECT_EQ(phase.use_count(), 1);  // the callback and what it held are gone
    // Read only after both streams are gone, so a callback that still ran in the next 50 ms would
    // show as a changed count.
    const int played_at_drop = played;
    const int recorded_at_drop = recorded;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(played.load(), played_at_drop);
    EXPECT_EQ(recorded.load(), recorded_at_drop);
}

TEST_F(PulseHost, UnsupportedStreamFormatFailsToBuild) {
    auto device = host_->default_output_device();
    ASSERT_NE(device, nullptr);
    // PulseAudio has no unsigned 16-bit sample format, so the failure must come when the stream is
    // built, and the message must name the format.
    auto stream = device->build_output_stream(
        StreamConfig{48000, 2, SampleFormat::U16, std::nullopt}, [](OutputData&) {}, nullptr);
    ASSERT_FALSE(stream.ok());
    EXPECT_NE(stream.error().message.find("U16"), std::string::npos);
}

TEST_F(PulseHost, ANullSourceIsListedAsInputAndDeliversBuffers) {
    // pactl prints the index of the module it loaded, which is also what unload-module takes. When
    // loading fails there is no index, and the text is empty.
    std::string module =
        run("pactl load-module module-null-source source_name=pulse_test_mic rate=44100 channels=1 "
            "description=TestMic 2>/dev/null");
    if (module.empty()) {
        GTEST_SKIP() << "module-null-source is not available";
    }
    // Unloaded however the test ends: later tests share the daemon.
    std::unique_ptr<std::string, void (*)(std::string*)> unload(
        &module, [](std::string* id) { run("pactl unload-module " + *id); });
    auto inputs = host_->input_devices();
    ASSERT_TRUE(inputs.ok());
    // Borrowed from the list: the pointer is valid only as long as inputs keeps the device.
    Device* mic = nullptr;
    for (const auto& device : *inputs) {
        if (device->name().value() == "TestMic") {
            mic = device.get();
        }
    }
    ASSERT_NE(mic, nullptr);
    auto config = mic->default_input_config();
    ASSERT_TRUE(config.ok());
    EXPECT_EQ(config->sample_rate, 44100u);
    EXPECT_EQ(config->channels, 1);

    std::atomic<long> samples{0};
    auto stream = mic->build_input_stream(
        stream_config_of(*config), [&](const InputData& data) { samples += data.samples(); },
        nullptr);
    ASSERT_TRUE(stream.ok()) << stream.error().message;
    ASSERT_TRUE((*stream)->play().ok());
    auto deadline = std::chrono::steady_clock::now() + 3s;
    // 4410 samples of one channel at 44.1 kHz are a tenth of a second.
    while (samples < 4410 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_GE(samples.load(), 4410);
    stream->reset();
}

TEST_F(PulseHost, ARemovedDeviceReportsOneStreamErrorAndGoesSilent) {
    std::string module =
        run("pactl load-module module-null-sink sink_name=pulse_test_gone "
            "sink_properties=device.description=GoneSink 2>/dev/null");
    ASSERT_FALSE(module.empty());
    // The pointer owns no memory: it refers to the local string, and its deleter only runs the
    // command. The test unloads the module itself further down, so this one matters when an
    // assertion leaves early. The stream is declared later and is therefore destroyed first.
    std::unique_ptr<std::string, void (*)(std::string*)> unload(
        &module, [](std::string* id) { run("pactl unload-module " + *id + " >/dev/null 2>&1"); });
    auto outputs = host_->output_devices();
    ASSERT_TRUE(outputs.ok());
    Device* gone = nullptr;
    for (const auto& device : *outputs) {
        if (device->name().value() == "GoneSink") {
            gone = device.get();
        }
    }
    ASSERT_NE(gone, nullptr);
    std::atomic<int> buffers{0};
    std::atomic<int> errors{0};
    std::string message;
    auto stream = gone->build_output_stream(
        stream_config_of(*gone->default_output_config()), [&](OutputData&) { ++buffers; },
        [&](const StreamError& error) {
            // The text is written before the atomic count goes up, so whoever sees a count above
            // zero may read the whole message. The other order would let the test read a string
            // that is still being written.
            message = error.message;
            ++errors;
        });
    ASSERT_TRUE(stream.ok()) << stream.error().message;
    ASSERT_TRUE((*stream)->play().ok());
    auto deadline = std::chrono::steady_clock::now() + 3s;
    // Three buffers prove that the stream is running, so the sink is taken away from under a live
    // stream and not from one still starting.
    while (buffers < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_GE(buffers.load(), 3);

    run("pactl unload-module " + module);
    deadline = std::chrono::steady_clock::now() + 3s;
    while (errors == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(errors.load(), 1);
    // Taken once the error has been counted: from here on neither another buffer nor a second
    // error may come.
    const int after_error = buffers;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(buffers.load(), after_error);
    EXPECT_EQ(errors.load(), 1);
    EXPECT_FALSE(message.empty());
    stream->reset();
}

}  // namespace

namespace {

// The index of the sink that the server calls `name`, as `pactl list short` prints it.
std::string sink_index(const std::string& name) {
    std::string listed = run("pactl list short sinks");
    // The columns are separated by tabs. Searching with a tab on both sides keeps a name from
    // matching inside a longer one.
    std::size_t at = listed.find("\t" + name + "\t");
    if (at == std::string::npos) {
        return "";
    }
    // Steps back to the start of the line that holds the match; without an earlier newline it is
    // the first line. In "0\ttest\tm\n5\ttwin_a\t" the match is at 10 and the newline at 8, so the
    // result is the one character at 9, "5".
    std::size_t line = listed.rfind('\n', at);
    line = line == std::string::npos ? 0 : line + 1;
    return listed.substr(line, at - line);
}

TEST_F(PulseHost, TwoSinksOfOneDescriptionAreListedApartAndEachCanBeOpened) {
    std::string first =
        run("pactl load-module module-null-sink sink_name=twin_a "
            "sink_properties=device.description=TwinSink");
    std::string second =
        run("pactl load-module module-null-sink sink_name=twin_b "
            "sink_properties=device.description=TwinSink");
    // Either load may have failed and left an empty string. The guards are set up before the
    // assertions, so that a twin that did load is removed even when the other did not.
    auto unload = [](std::string* id) {
        if (!id->empty()) {
            run("pactl unload-module " + *id);
        }
    };
    std::unique_ptr<std::string, decltype(unload)> unload_first(&first, unload);
    std::unique_ptr<std::string, decltype(unload)> unload_second(&second, unload);
    // Declared after the unload guards, so it runs before them: the default goes back to "test"
    // while both twins still exist. Other tests expect that sink as the default.
    struct RestoreDefault {
        ~RestoreDefault() { run("pactl set-default-sink test"); }
    } restore_default;
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    // Makes the second twin the default, so that a lookup by description alone would find the
    // wrong one.
    run("pactl set-default-sink twin_b");

    // Asks the host for a new list at each call, so calling it twice checks that the numbering is
    // repeatable.
    auto names = [this] {
        std::vector<std::string> twins;
        for (const auto& device : host_->output_devices().value()) {
            if (device->name().value().starts_with("TwinSink")) {
                twins.push_back(device->name().value());
            }
        }
        return twins;
    };
    // The vectors are compared in order: the sink loaded first keeps the bare name, the second
    // gets the number.
    const std::vector<std::string> expected{"TwinSink", "TwinSink (2)"};
    EXPECT_EQ(names(), expected);
    EXPECT_EQ(names(), expected) << "the names stay while the devices do";
    auto def = host_->default_output_device();
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->name().value(), "TwinSink (2)");

    // Each name opens its own sink.
    for (const auto& [name, sink] : {std::pair{"TwinSink", "twin_a"}, {"TwinSink (2)", "twin_b"}}) {
        std::unique_ptr<Device> chosen;
        for (auto& device : host_->output_devices().value()) {
            if (device->name().value() == name) {
                // Moved out of the list, so the device stays alive after the loop that found it.
                chosen = std::move(device);
            }
        }
        ASSERT_NE(chosen, nullptr) << name;
        auto stream = chosen->build_output_stream(
            stream_config_of(*chosen->default_output_config()), [](OutputData&) {}, nullptr);
        ASSERT_TRUE(stream.ok()) << stream.error().message;
        ASSERT_TRUE((*stream)->play().ok());
        // Asks the server where the stream really plays. The newline after the index matters:
        // without it, sink 5 would also match "Sink: 51".
        const std::string inputs = run("pactl list sink-inputs");
        EXPECT_NE(inputs.find("Sink: " + sink_index(sink) + "\n"), std::string::npos)
            << name << " should play on " << sink << ":\n"
            << inputs;
        stream->reset();
    }
}

}  // namespace

// Tries the change on a thread made for it, so the caller's own scheduling stays as it was. The
// join comes before the result is read, which makes the plain bool enough.
bool may_use_realtime() {
    bool allowed = false;
    std::jthread probe([&] {
        sched_param lowest{};
        lowest.sched_priority = sched_get_priority_min(SCHED_FIFO);
        allowed = pthread_setschedparam(pthread_self(), SCHED_FIFO, &lowest) == 0;
    });
    probe.join();
    return allowed;
}

// A device stream's callbacks run above every audio worker: a worker that computes must never
// keep the device waiting for its buffer.
TEST_F(PulseHost, StreamCallbacksRunAboveTheAudioWorkers) {
    if (!may_use_realtime()) {
        GTEST_SKIP() << "this process may not use real-time scheduling";
    }
    auto device = host_->default_output_device();
    ASSERT_NE(device, nullptr);
    std::atomic<int> policy{-1};
    std::atomic<int> priority{-1};
    auto out = device->build_output_stream(
        StreamConfig{48000, 2, SampleFormat::F32, std::nullopt},
        [&](OutputData&) {
            // Queried inside the callback, because only there is pthread_self() the thread that
            // serves the stream.
            int own_policy = 0;
            sched_param own{};
            pthread_getschedparam(pthread_self(), &own_policy, &own);
            // Stored before the policy, because the test waits on the policy: once that is no
            // longer -1, the priority is there too.
            priority = own.sched_priority;
            policy = own_policy;
        },
        nullptr);
    ASSERT_TRUE(out.ok()) << out.error().message;
    ASSERT_TRUE((*out)->play().ok());
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (policy < 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(policy.load(), SCHED_FIFO);
    EXPECT_GT(priority.load(), platform::kPlaybackWorkerPriority);
    // Together with the line above, this puts the callbacks over both kinds of worker.
    EXPECT_GT(platform::kPlaybackWorkerPriority, platform::kCaptureWorkerPriority);
}

// A playback stream whose thread comes late runs dry: each time its buffer grows by a step,
// up to its longest, and the stream plays on.
TEST_F(PulseHost, APlaybackBufferGrowsAfterEachUnderrunUpToItsLongest) {
    test_support::LogCapture log({"audio::platform"}, spdlog::level::info);
    auto device = host_->default_output_device();
    ASSERT_NE(device, nullptr);
    // Stalls fall on buffers 20, 40, 60 and 80. The log may show only two growth steps, so the
    // stalls left over test that the buffer stops growing at its longest.
    constexpr int kStalls = 4;
    std::atomic<int> buffers{0};
    std::atomic<int> stalled{0};
    auto out = device->build_output_stream(
        StreamConfig{48000, 2, SampleFormat::F32, std::nullopt},
        [&](OutputData&) {
            // Every 20th buffer the thread is kept away longer than any buffer lasts.
            if (++buffers % 20 == 0 && stalled < kStalls) {
                std::this_thread::sleep_for(60ms);
                // Counted after the sleep, so a counted stall is over.
                ++stalled;
            }
        },
        nullptr);
    ASSERT_TRUE(out.ok()) << out.error().message;
    ASSERT_TRUE((*out)->play().ok());

    const std::string longest = "info Playback buffer grown to 20 ms after an underrun";
    auto deadline = std::chrono::steady_clock::now() + 20s;
    // Both conditions are needed: the longest size can be reported before the last stall, and the
    // last stall can end before the report is logged.
    while ((stalled < kStalls || !log.contains(longest)) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    // Played on well past the last stall, where one more step would have been reported.
    const int after_last = buffers + 40;
    // Shares the 20 s deadline with the wait above, so a stream that stopped ends the test with a
    // failure and not with a hang.
    while (buffers < after_last && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_GE(buffers.load(), after_last);
    // Compares every captured line, so a third growth or a repeated message fails as well as a
    // missing one.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "info Playback buffer grown to 15 ms after an underrun", longest}));
}
