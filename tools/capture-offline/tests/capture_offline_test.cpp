// capture-offline on espeak-ng speech with a second of silence before and after, at
// 44.1 kHz stereo; and on a file that is not sound.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

bool have(const char* tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

struct ToolRun {
    int status = -1;
    std::vector<nlohmann::json> lines;
};

ToolRun capture(const fs::path& file) {
    const std::string command =
        std::string(PROJECT_BIN_DIR) + "/capture-offline '" + file.string() + "' 2>/dev/null";
    ToolRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return run;
    }
    std::string line;
    std::array<char, 4096> chunk;
    while (std::fgets(chunk.data(), chunk.size(), pipe) != nullptr) {
        line += chunk.data();
        if (!line.empty() && line.back() == '\n') {
            run.lines.push_back(nlohmann::json::parse(line));
            line.clear();
        }
    }
    run.status = pclose(pipe);
    return run;
}

class CaptureOffline : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/capture-offline-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(CaptureOffline, SpeechBetweenSilencesAtCdRateStereo) {
    if (!have("espeak-ng") || !have("sox")) {
        GTEST_SKIP() << "espeak-ng and sox make the recording";
    }
    const fs::path speech = dir_ / "speech.wav";
    const fs::path file = dir_ / "padded.wav";
    const std::string make =
        "espeak-ng -v en-us -w '" + speech.string() +
        "' 'Good morning everyone, the meeting starts in five minutes, so please join the call "
        "now.' && sox '" +
        speech.string() + "' -r 44100 -c 2 '" + file.string() + "' pad 1 1";
    ASSERT_EQ(std::system(make.c_str()), 0);
    // The speech alone, for the frame range it covers.
    const std::string probe = "soxi -D '" + speech.string() + "'";
    FILE* pipe = popen(probe.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    double speech_seconds = 0.0;
    ASSERT_EQ(std::fscanf(pipe, "%lf", &speech_seconds), 1);
    pclose(pipe);

    const ToolRun run = capture(file);
    ASSERT_EQ(run.status, 0);
    ASSERT_GE(run.lines.size(), 2u);
    const auto summary = run.lines.back().at("summary");
    const std::vector<nlohmann::json> frames(run.lines.begin(), run.lines.end() - 1);

    const double duration = summary.at("duration_s").get<double>();
    EXPECT_NEAR(duration, speech_seconds + 2.0, 0.01);
    EXPECT_EQ(summary.at("rate"), 44100);
    EXPECT_EQ(summary.at("channels"), 2);
    EXPECT_EQ(summary.at("overruns"), 0);
    // One frame per 10 ms; the converter's delay of 32 input samples holds back at most one.
    const auto expected = static_cast<std::size_t>(duration * 100.0);
    EXPECT_LE(frames.size(), expected);
    EXPECT_GE(frames.size() + 1, expected);
    EXPECT_EQ(summary.at("frames").get<std::size_t>(), frames.size());

    const std::size_t speech_begin = 100;
    const auto speech_end = speech_begin + static_cast<std::size_t>(speech_seconds * 100.0);
    std::size_t speaking_in_speech = 0;
    std::size_t dtx_leading = 0, dtx_trailing = 0;
    std::optional<std::uint32_t> last_seq;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto& f = frames[i];
        ASSERT_EQ(f.at("frame").get<std::size_t>(), i);
        ASSERT_LE(f.at("peak").get<double>(), 0.95) << "frame " << i;
        ASSERT_EQ(f.at("timestamp").get<std::uint32_t>(), 480u * i);
        if (i < speech_begin) {
            ASSERT_FALSE(f.at("speaking").get<bool>()) << "frame " << i;
            ASSERT_FALSE(f.at("speaking_flag").get<bool>()) << "frame " << i;
            dtx_leading += f.at("dtx").get<bool>();
        } else if (i < speech_end) {
            speaking_in_speech += f.at("speaking").get<bool>();
        } else if (i >= speech_end + 50) {
            dtx_trailing += f.at("dtx").get<bool>();
        }
        if (!f.at("packet_bytes").is_null()) {
            const auto seq = f.at("seq").get<std::uint32_t>();
            if (last_seq) {
                ASSERT_EQ(seq, *last_seq + 1) << "frame " << i;
            } else {
                EXPECT_EQ(seq, 0u);
            }
            last_seq = seq;
            EXPECT_GE(f.at("packet_bytes").get<int>(), 3);
            EXPECT_LE(f.at("packet_bytes").get<int>(), 256);
        }
    }
    const double speaking_share = double(speaking_in_speech) / double(speech_end - speech_begin);
    std::printf(
        "speaking during speech: %.3f; DTX frames: %zu of the leading 100, %zu of the "
        "last %zu\n",
        speaking_share, dtx_leading, dtx_trailing, frames.size() - speech_end - 50);
    EXPECT_GE(speaking_share, 0.8);
    EXPECT_GE(dtx_leading, 80u);
    EXPECT_GE(dtx_trailing, (frames.size() - speech_end - 50) * 8 / 10);
    EXPECT_EQ(summary.at("packets").get<std::uint64_t>(), *last_seq + 1);
}

TEST_F(CaptureOffline, FileThatIsNotSoundIsAnError) {
    const fs::path file = dir_ / "notes.wav";
    std::ofstream(file) << "not a wave file\n";
    const ToolRun run = capture(file);
    EXPECT_NE(run.status, 0);
    EXPECT_TRUE(run.lines.empty());
    EXPECT_NE(capture(dir_ / "missing.wav").status, 0);
}

}  // namespace
