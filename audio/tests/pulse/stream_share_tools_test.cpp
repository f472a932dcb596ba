// share-capture and share-play against the private PulseAudio daemon: a tone played into the
// default null sink is recorded as packets, then played into a second null sink and heard
// there again at its level.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "audio/stream/packet_file.hpp"
#include "tool_output.hpp"

namespace audio::stream {
namespace {

namespace fs = std::filesystem;

using pulse_test::CommandRun;
using pulse_test::figure;
using pulse_test::run;

// A second null sink made the default while the test runs; `test` is the default again and
// the module unloaded afterwards.
class SecondSink {
  public:
    // The ASSERT macros cannot be used in a constructor, so a failed load is recorded with EXPECT
    // and the test carries on to its own checks.
    SecondSink() {
        const CommandRun loaded =
            run("pactl load-module module-null-sink sink_name=share_play_test rate=48000");
        EXPECT_EQ(loaded.status, 0) << loaded.output;
        // pactl prints the new module's index on a line of its own. Only the text before the line
        // end is kept, because the destructor puts it into a shell command.
        module_ = loaded.output.substr(0, loaded.output.find_first_of("\r\n"));
        EXPECT_EQ(run("pactl set-default-sink share_play_test").status, 0);
    }
    // The default moves back to `test` before the module goes, so the default does not name a sink
    // that is being removed. As a destructor this also runs when an ASSERT leaves the test early.
    ~SecondSink() {
        run("pactl set-default-sink test");
        if (!module_.empty()) {
            run("pactl unload-module " + module_);
        }
    }

  private:
    std::string module_;
};

class ShareTools : public ::testing::Test {
  protected:
    void SetUp() override {
        // Skipping here keeps the test body from running, but TearDown still runs. dir_ is then an
        // empty path, for which remove_all finds nothing to remove.
        if (std::getenv("PULSE_SERVER") == nullptr) {
            GTEST_SKIP() << "needs the PulseAudio daemon of scripts/test";
        }
        // The process id keeps test processes that run at the same time out of each other's files.
        dir_ = fs::temp_directory_path() / ("share_tools_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        tone_ = dir_ / "tone.wav";
        ASSERT_EQ(run("sox -n -r 48000 -c 2 -b 16 " + tone_.string() + " synth 10 sine 440 vol 0.5")
                      .status,
                  0);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string tool(const std::string& name) { return std::string(PROJECT_BIN_DIR) + "/" + name; }

    fs::path dir_;
    fs::path tone_;
};

TEST_F(ShareTools, CaptureOfAToneAndItsPlaybackIntoASecondSink) {
    // The shell line saves the tool's status before kill and wait overwrite `$?`, then exits with
    // it, so `captured.status` speaks for share-capture and not for the player.
    const fs::path packets_file = dir_ / "capture.pkt";
    // The tone outlasts the capture, so every captured frame is sounding.
    const CommandRun captured =
        run("paplay --device=test " + tone_.string() + " & player=$!; sleep 0.3; " +
            tool("share-capture") + " --seconds 3 --out " + packets_file.string() +
            "; status=$?; kill $player; wait; exit $status");
    ASSERT_EQ(captured.status, 0) << captured.output;

    auto packets = read_packet_file(packets_file);
    ASSERT_TRUE(packets.ok()) << packets.error().message;
    // 3 s in packets of 20 ms makes 150; the margin of 8 packets is 160 ms for starting and
    // stopping.
    EXPECT_NEAR(static_cast<double>(packets->size()), 150.0, 8.0) << captured.output;
    for (std::size_t i = 0; i < packets->size(); ++i) {
        const auto& p = (*packets)[i];
        ASSERT_EQ(p.seq, i) << "sequence numbers must be contiguous";
        EXPECT_EQ(p.channels, 2);
        EXPECT_EQ(p.frame_ms, 20);
        EXPECT_LE(p.data.size(), kMaxStreamPacketBytes);
    }
    // figure() returns 0.0 for a missing label but also records a failure, so an output without
    // this line cannot pass as zero gaps.
    EXPECT_EQ(figure(captured.output, "gaps"), 0.0);
    EXPECT_EQ(figure(captured.output, "input overruns"), 0.0);
    const double captured_level = figure(captured.output, "level");
    // A 0.5 sine: about -9 dBFS.
    EXPECT_NEAR(captured_level, -9.0, 1.5) << captured.output;

    // Created only after the capture has ended, since the capture depends on `test` still being
    // the default sink.
    SecondSink sink;
    const CommandRun played = run(tool("share-play") + " " + packets_file.string());
    ASSERT_EQ(played.status, 0) << played.output;
    EXPECT_NEAR(figure(played.output, "played level"), captured_level, 3.0) << played.output;
    // The newline in the label ties the match to the start of a line, so a longer label that ends
    // in "latency" is not taken instead.
    const double latency = figure(played.output, "\nlatency");
    EXPECT_GT(latency, 0.0) << played.output;
    EXPECT_LT(latency, 500.0) << played.output;
    std::printf("%s%s", captured.output.c_str(), played.output.c_str());
}

TEST_F(ShareTools, PlayRefusesADamagedFile) {
    const fs::path bad = dir_ / "bad.pkt";
    // The doubled backslashes leave the escapes to the shell's printf, which writes eight bytes
    // ending in a newline and then a single byte 1. The file therefore ends inside the first
    // packet header.
    ASSERT_EQ(run("printf 'TVSPKT1\\n\\001' > " + bad.string()).status, 0);
    const CommandRun played = run(tool("share-play") + " --no-listen " + bad.string());
    EXPECT_NE(played.status, 0);
    EXPECT_NE(played.output.find("truncated packet header"), std::string::npos) << played.output;
}

}  // namespace
}  // namespace audio::stream
