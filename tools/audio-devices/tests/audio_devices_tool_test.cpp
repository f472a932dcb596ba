// The audio-devices program against the private PulseAudio daemon of the test run.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "listing.hpp"
#include "spawn/child.hpp"

using namespace std::chrono_literals;

namespace {

const std::string kTool = std::string(PROJECT_BIN_DIR) + "/audio-devices";

// A status of -1 means the command gave no exit code.
struct Output {
    int status = -1;
    std::string text;
};

// Runs the command through the shell and collects standard output and standard error together, so
// failure messages show up in the assertions. The status stays -1 when the pipe can't be opened or
// the command is ended by a signal.
Output run(const std::string& command) {
    Output out;
    if (FILE* pipe = popen((command + " 2>&1").c_str(), "r")) {
        char buffer[256];
        // A line longer than 255 characters comes in several pieces, which the appending joins
        // again.
        while (fgets(buffer, sizeof buffer, pipe) != nullptr) {
            out.text += buffer;
        }
        int status = pclose(pipe);
        out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return out;
}

// A 16-bit stereo 48 kHz WAV file with a 1 kHz sine of the given peak.
void write_tone(const std::filesystem::path& path, double peak, double seconds) {
    const std::uint32_t frames = static_cast<std::uint32_t>(48000 * seconds);
    // Two channels of two bytes each: 4 seconds are 192000 frames and 768000 bytes.
    const std::uint32_t data_bytes = frames * 4;
    std::ofstream file(path, std::ios::binary);
    // Both helpers write the value's bytes as they lie in memory, which matches WAV's
    // little-endian fields on a little-endian host.
    auto u32 = [&](std::uint32_t v) { file.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { file.write(reinterpret_cast<const char*>(&v), 2); };
    file.write("RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: the header is 44 bytes long, hence 36 plus
    // the data.
    u32(36 + data_bytes);
    file.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(2);
    u32(48000);
    u32(48000 * 4);
    u16(4);
    u16(16);
    file.write("data", 4);
    u32(data_bytes);
    for (std::uint32_t i = 0; i < frames; ++i) {
        // One period is 48 samples. With a peak of 0.5 the crest at i = 12 is about 16384.
        auto s = static_cast<std::int16_t>(
            std::lround(peak * 32767.0 * std::sin(2.0 * std::numbers::pi * 1000.0 * i / 48000.0)));
        // The same sample goes to the left and the right side, so the rms over both equals that of
        // one.
        u16(static_cast<std::uint16_t>(s));
        u16(static_cast<std::uint16_t>(s));
    }
}

class AudioDevicesTool : public testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running.
        if (std::getenv("PULSE_SERVER") == nullptr) {
            GTEST_SKIP() << "needs the PulseAudio daemon that scripts/test starts";
        }
        ASSERT_TRUE(std::filesystem::exists(kTool)) << kTool;
    }
};

TEST_F(AudioDevicesTool, ListsTheNullSinkAsDefault) {
    auto out = run(kTool);
    EXPECT_EQ(out.status, 0) << out.text;
    // The match spans the heading and the next line, so the null sink must be the first output
    // listed as well as a default.
    EXPECT_NE(out.text.find("Output devices:\n  Null Output [default]\n"), std::string::npos)
        << out.text;
    EXPECT_EQ(out.text.find("Monitor of"), std::string::npos) << out.text;
    // The text can't be converted to a number, so parsing fails before any device is opened.
    EXPECT_EQ(run(kTool + " --loopback-level nonsense").status, 2);
}

TEST_F(AudioDevicesTool, LoopbackLevelSeesATonePlayedIntoTheSink) {
    // The process id keeps test programs running at the same time out of each other's directory.
    const auto dir =
        std::filesystem::temp_directory_path() / ("audio-devices-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto tone = dir / "tone.wav";
    // The tone has to outlast the connection wait, the 100 ms pause and the half-second recording.
    write_tone(tone, 0.5, 4.0);

    auto player =
        spawn::Child::start({.argv = {"paplay", "--device=test", "--latency-msec=20", tone}});
    ASSERT_TRUE(player) << player.error().message;
    // Wait until the player's stream is connected to the sink.
    for (int i = 0; i < 200 && run("pactl list short sink-inputs").text.empty(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(100ms);

    auto out = run(kTool + " --loopback-level 0.5");
    // A player still running here shows that the tone covered the whole measurement.
    EXPECT_TRUE(player->running()) << "paplay ended early: " << player->status().value_or(-1);
    // The player is stopped and the files are removed before the ASSERT lines below, which would
    // leave the test early and skip this.
    player->stop(5s);
    std::filesystem::remove_all(dir);

    ASSERT_EQ(out.status, 0) << out.text;
    EXPECT_NE(out.text.find("Loopback: Null Output @ 48000Hz, 2ch, I16"), std::string::npos)
        << out.text;
    std::smatch level;
    // Captures the linear rms, printed with four decimals; the check below turns it into decibels
    // and allows 1 dB either way.
    ASSERT_TRUE(std::regex_search(out.text, level, std::regex(R"(rms ([0-9.]+))"))) << out.text;
    // A sine of peak 0.5 has an rms of 0.354 (-9.0 dBFS).
    EXPECT_NEAR(20.0 * std::log10(std::stod(level[1])), -9.0, 1.0) << out.text;
    EXPECT_NE(out.text.find("Overruns: 0\n"), std::string::npos) << out.text;
}

// Calls the formatter directly and without the fixture, so it runs without a daemon. The repeated
// "B" shows that duplicates and several defaults are all kept.
TEST(AudioDevicesListing, MarksDefaultsAndEmptyLists) {
    EXPECT_EQ(audio_devices::format_lists({}, {{"A", false}, {"B", true}, {"B", true}}),
              "Input devices:\n  (none)\nOutput devices:\n  A\n  B [default]\n  B [default]\n");
}

}  // namespace
