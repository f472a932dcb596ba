// The engine, the system-sound capture and the stream-sound playback against null sinks and
// sources of every common device format and both common rates: PulseAudio converts for its
// clients, so the device's own format must not matter.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "monitor_recorder.hpp"
#include "tool_output.hpp"

namespace {

namespace fs = std::filesystem;

using pulse_test::CommandRun;
using pulse_test::figure;
using pulse_test::run;

// A module loaded for one test and unloaded however the test ends.
class Module {
  public:
    explicit Module(const std::string& arguments) {
        CommandRun loaded = run("pactl load-module " + arguments);
        EXPECT_EQ(loaded.status, 0) << arguments << ": " << loaded.output;
        if (loaded.status == 0) {
            id_ = loaded.output.substr(0, loaded.output.find_first_of("\r\n"));
        }
    }
    ~Module() {
        if (!id_.empty()) {
            run("pactl unload-module " + id_);
        }
    }
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    bool loaded() const { return !id_.empty(); }

  private:
    std::string id_;
};

// The case's sink is the default output while the test runs; `test` is again afterwards.
class DefaultSink {
  public:
    explicit DefaultSink(const std::string& sink) {
        EXPECT_EQ(run("pactl set-default-sink " + sink).status, 0);
    }
    ~DefaultSink() { run("pactl set-default-sink test"); }
    DefaultSink(const DefaultSink&) = delete;
    DefaultSink& operator=(const DefaultSink&) = delete;
};

struct FormatCase {
    const char* format;  // PulseAudio's name of the device's own sample format
    unsigned rate;
    const char* offered;  // the format the device layer opens it in
};

void PrintTo(const FormatCase& c, std::ostream* out) {
    *out << c.format << " at " << c.rate << " Hz";
}

std::string case_name(const testing::TestParamInfo<FormatCase>& info) {
    return std::string(info.param.format) + "_" + std::to_string(info.param.rate);
}

class DeviceFormats : public testing::TestWithParam<FormatCase> {
  protected:
    void SetUp() override {
        if (std::getenv("PULSE_SERVER") == nullptr) {
            GTEST_SKIP() << "needs the PulseAudio daemon of scripts/test";
        }
        const FormatCase& c = GetParam();
        tag_ = std::string(c.format) + "_" + std::to_string(c.rate);
        sink_ = "format_sink_" + tag_;
        sink_description_ = "FormatSink-" + tag_;
        mic_description_ = "FormatMic-" + tag_;
        dir_ = fs::temp_directory_path() /
               ("device_formats_" + tag_ + "_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        if (!dir_.empty()) {
            fs::remove_all(dir_);
        }
    }

    std::string tool(const std::string& name) const {
        return std::string(PROJECT_BIN_DIR) + "/" + name;
    }

    std::string tag_;
    std::string sink_;
    std::string sink_description_;
    std::string mic_description_;
    fs::path dir_;
};

TEST_P(DeviceFormats, EngineSystemSoundAndStreamPlaybackWork) {
    const FormatCase& c = GetParam();
    const std::string spec = std::string(" format=") + c.format + " rate=" + std::to_string(c.rate);
    Module sink("module-null-sink sink_name=" + sink_ + spec +
                " sink_properties=device.description=" + sink_description_);
    Module mic("module-null-source source_name=format_mic_" + tag_ + spec +
               " channels=1 description=" + mic_description_);
    ASSERT_TRUE(sink.loaded() && mic.loaded());
    // The server took the format and rate (it would fall back to its own silently).
    const std::string listed = run("pactl list short sinks").output;
    ASSERT_NE(listed.find(sink_ + "\tmodule-null-sink.c\t" + c.format + " 2ch " +
                          std::to_string(c.rate) + "Hz"),
              std::string::npos)
        << listed;

    // The engine on both devices: the chat sound is heard at the sink, whole.
    const fs::path recording = dir_ / "monitor.raw";
    pulse_test::MonitorRecorder recorder(sink_, recording);
    ASSERT_TRUE(recorder.running());
    ASSERT_TRUE(pulse_test::wait_for_size(recording, 0));
    const CommandRun engine = run(tool("engine-smoke") + " --input " + mic_description_ +
                                  " --output " + sink_description_ + " --sound chat --hold-ms 200");
    pulse_test::wait_for_size(recording, fs::file_size(recording) + 48000 * sizeof(float) / 4);
    recorder.stop();
    ASSERT_EQ(engine.status, 0) << engine.output;
    const std::string device_line = " @ " + std::to_string(c.rate) + "Hz, ";
    EXPECT_NE(
        engine.output.find("Input device: " + mic_description_ + device_line + "1ch, " + c.offered),
        std::string::npos)
        << engine.output;
    const std::vector<float> heard = pulse_test::read_raw(recording);
    std::size_t first = heard.size();
    std::size_t last = 0;
    float peak = 0.0f;
    for (std::size_t i = 0; i < heard.size(); ++i) {
        peak = std::max(peak, std::fabs(heard[i]));
        if (std::fabs(heard[i]) > 0.001f) {
            first = std::min(first, i);
            last = i;
        }
    }
    ASSERT_LT(first, heard.size()) << "the engine's sound was not heard\n" << engine.output;
    EXPECT_GT(peak, 0.2f);
    EXPECT_NEAR(static_cast<double>(last - first) / 48.0, 125.0, 40.0) << engine.output;

    // System-sound capture of a tone played into the sink, then its stream playback there.
    DefaultSink default_sink(sink_);
    const fs::path tone = dir_ / "tone.wav";
    // At the sink's rate: an idle sink would switch to the rate of a stream that differs.
    ASSERT_EQ(run("sox -n -r " + std::to_string(c.rate) + " -c 2 -b 16 " + tone.string() +
                  " synth 10 sine 440 vol 0.5")
                  .status,
              0);
    const fs::path packets = dir_ / "capture.pkt";
    const CommandRun captured =
        run("paplay --device=" + sink_ + " " + tone.string() + " & player=$!; sleep 0.3; " +
            tool("share-capture") + " --seconds 1 --out " + packets.string() +
            "; status=$?; kill $player; wait; exit $status");
    ASSERT_EQ(captured.status, 0) << captured.output;
    EXPECT_NE(captured.output.find("System audio capture: " + sink_description_ + device_line +
                                   "2ch, " + c.offered),
              std::string::npos)
        << captured.output;
    EXPECT_NEAR(figure(captured.output, "packets"), 50.0, 4.0) << captured.output;
    const double captured_level = figure(captured.output, "level");
    EXPECT_NEAR(captured_level, -9.0, 1.5) << captured.output;  // a 0.5 sine

    const CommandRun played = run(tool("share-play") + " --tail-ms 300 " + packets.string());
    ASSERT_EQ(played.status, 0) << played.output;
    EXPECT_NEAR(figure(played.output, "played level"), captured_level, 3.0) << played.output;
}

INSTANTIATE_TEST_SUITE_P(
    NullDevices, DeviceFormats,
    testing::Values(FormatCase{"s16le", 44100, "I16"}, FormatCase{"s16le", 48000, "I16"},
                    FormatCase{"s24le", 44100, "F32"}, FormatCase{"s24le", 48000, "F32"},
                    FormatCase{"s32le", 44100, "F32"}, FormatCase{"s32le", 48000, "F32"},
                    FormatCase{"float32le", 44100, "F32"}, FormatCase{"float32le", 48000, "F32"}),
    case_name);

}  // namespace
