// capture-offline on espeak-ng speech with a second of silence before and after, at
// 44.1 kHz stereo; on a file that is not sound; and whether the speaking flag follows speech
// and only speech, over the recordings that tests/make_sounds.sh makes.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "wav_file.hpp"

namespace {

namespace fs = std::filesystem;

// Asks the shell whether the tool is on the PATH; the tests skip themselves when it is not. The
// name goes into the command unquoted, so it must be a plain word.
bool have(const char* tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// One run of the tool: its wait status and its standard output, parsed line by line. A status of
// -1 means the process could not be started.
struct ToolRun {
    int status = -1;
    std::vector<nlohmann::json> lines;
};

// Runs capture-offline on the file and gathers its JSON lines. Standard error is dropped, so a
// failure shows in the status alone. The path stands in single quotes and must not contain one
// itself.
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
        // fgets returns at most 4095 characters, so a longer line arrives in pieces. They are
        // joined here, and parsing waits for the newline that ends the object.
        line += chunk.data();
        if (!line.empty() && line.back() == '\n') {
            run.lines.push_back(nlohmann::json::parse(line));
            line.clear();
        }
    }
    // pclose returns the wait status as waitpid gives it, not the bare exit code. Zero still means
    // a clean exit, which is why the tests compare it with zero and nothing else.
    run.status = pclose(pipe);
    return run;
}

class CaptureOffline : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "capture-offline-XXXXXX").string();
        // mkdtemp replaces the X's inside the string itself, so the pattern holds the real
        // directory name afterwards and has to be a writable buffer.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

// Pads a spoken sentence with one second of silence on each side, then checks the summary, the
// numbering of frames and packets, and where speech and DTX are reported.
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
    // The last line is the summary and the lines before it are one frame each, so the frame index
    // equals the line index.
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

    // The padding puts speech at frame 100. With 3.2 s of speech it ends at frame 420, and the
    // whole recording of 5.2 s has about 520 frames.
    const std::size_t speech_begin = 100;
    const auto speech_end = speech_begin + static_cast<std::size_t>(speech_seconds * 100.0);
    std::size_t speaking_in_speech = 0;
    std::size_t dtx_leading = 0, dtx_trailing = 0;
    std::optional<std::uint32_t> last_seq;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto& f = frames[i];
        ASSERT_EQ(f.at("frame").get<std::size_t>(), i);
        ASSERT_LE(f.at("peak").get<double>(), 0.95) << "frame " << i;
        // Timestamps advance by 480 per 10 ms frame, which is a 48 kHz clock although the input is
        // at 44.1 kHz: frame 100 carries 48000.
        ASSERT_EQ(f.at("timestamp").get<std::uint32_t>(), 480u * i);
        if (i < speech_begin) {
            ASSERT_FALSE(f.at("speaking").get<bool>()) << "frame " << i;
            ASSERT_FALSE(f.at("speaking_flag").get<bool>()) << "frame " << i;
            // In the leading silence a single speaking frame fails the test, while DTX frames are
            // just counted, because the limit below allows for some that are not.
            dtx_leading += f.at("dtx").get<bool>();
        } else if (i < speech_end) {
            speaking_in_speech += f.at("speaking").get<bool>();
        } else if (i >= speech_end + 50) {
            dtx_trailing += f.at("dtx").get<bool>();
        }
        // Frames without a packet have a null size and use up no sequence number, so the numbers
        // must run on without a gap across them, starting at 0.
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
    // At least 80% of the counted trailing frames must be DTX. With 520 frames and speech ending
    // at 420, that is 40 of 50.
    EXPECT_GE(dtx_trailing, (frames.size() - speech_end - 50) * 8 / 10);
    // Sequence numbers start at 0 and have no gaps, so the last one plus one is the number of
    // packets.
    EXPECT_EQ(summary.at("packets").get<std::uint64_t>(), *last_seq + 1);
}

// A text file named like a sound and a path that does not exist must both end with a nonzero
// status, and the text file must not yield a single JSON line.
TEST_F(CaptureOffline, FileThatIsNotSoundIsAnError) {
    const fs::path file = dir_ / "notes.wav";
    std::ofstream(file) << "not a wave file\n";
    const ToolRun run = capture(file);
    EXPECT_NE(run.status, 0);
    EXPECT_TRUE(run.lines.empty());
    EXPECT_NE(capture(dir_ / "missing.wav").status, 0);
}

namespace speaking {

// Each test makes the recordings it needs.
class Recordings : public ::testing::Test {
  protected:
    // Skips before the directory is made when a tool is absent. TearDown still runs after a skip,
    // hence its test for an empty dir_.
    void SetUp() override {
        if (!have("espeak-ng") || !have("sox") || !have("soxi")) {
            GTEST_SKIP() << "espeak-ng and sox make the recordings";
        }
        std::string pattern = (fs::temp_directory_path() / "capture-speaking-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        if (!dir_.empty()) {
            fs::remove_all(dir_);
        }
    }

    // Has the script write one group of recordings into dir_. The ASSERT returns from this helper
    // alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test as well.
    void make(const char* part) {
        const std::string command =
            std::string(SOUNDS_SCRIPT) + " '" + dir_.string() + "' " + part + " 2>/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    // capture-offline on each file, a few at a time, in the order given.
    std::vector<ToolRun> capture_all(const std::vector<std::string>& names) {
        std::vector<ToolRun> runs(names.size());
        constexpr std::size_t kAtOnce = 4;
        // Each batch is finished before the next one starts. Six names run as 0 to 3 and then 4 to
        // 5, and first + i puts each result at the index of its name.
        for (std::size_t first = 0; first < names.size(); first += kAtOnce) {
            std::vector<std::future<ToolRun>> running;
            for (std::size_t i = first; i < std::min(names.size(), first + kAtOnce); ++i) {
                running.push_back(std::async(std::launch::async, capture, dir_ / names[i]));
            }
            for (std::size_t i = 0; i < running.size(); ++i) {
                runs[first + i] = running[i].get();
            }
        }
        return runs;
    }

    fs::path dir_;
};

// Length of the opening stretch that the noise test leaves out and in which the speech test
// expects silence: 100 frames of 10 ms.
constexpr std::size_t kFirstSecond = 100;  // frames

// Plays nine coloured noises and four steady sounds, and allows the speaking flag on at most 2% of
// the frames after the first second. Speaking and gate shares are printed for diagnosis and have
// no limit.
TEST_F(Recordings, NobodySpeaksInSteadyNoiseHumFanToneOrChord) {
    std::vector<std::string> names;
    for (const char* colour : {"white", "pink", "brown"}) {
        for (const char* level : {"45", "35", "25"}) {
            names.push_back(std::string(colour) + "-" + level + ".wav");
        }
    }
    for (const char* other : {"hum.wav", "fan.wav", "tone.wav", "chord.wav"}) {
        names.push_back(other);
    }
    ASSERT_NO_FATAL_FAILURE(make("noise"));
    const auto runs = capture_all(names);
    for (std::size_t c = 0; c < names.size(); ++c) {
        const auto& run = runs[c];
        ASSERT_EQ(run.status, 0) << names[c];
        ASSERT_GT(run.lines.size(), kFirstSecond + 1) << names[c];
        std::size_t raised = 0, speaking = 0, gate_open = 0;
        // Takes off the summary line and the first second: 1101 lines leave 1000 frames, of which
        // 20 may have the flag raised. The loop bound i + 1 skips the summary in the same way.
        const std::size_t frames = run.lines.size() - 1 - kFirstSecond;
        for (std::size_t i = kFirstSecond; i + 1 < run.lines.size(); ++i) {
            raised += run.lines[i].at("speaking_flag").get<bool>();
            speaking += run.lines[i].at("speaking").get<bool>();
            gate_open += run.lines[i].at("gate_open").get<bool>();
        }
        const double share = double(raised) / double(frames);
        std::printf(
            "%-10s speaking flag raised on %5.1f%% of frames after the first second "
            "(speaking %5.1f%%, gate open %5.1f%%)\n",
            names[c].c_str(), 100.0 * share, 100.0 * double(speaking) / double(frames),
            100.0 * double(gate_open) / double(frames));
        EXPECT_LE(share, 0.02) << names[c];
    }
}

// Speech frames of the clean recording: 10 ms frames within 35 dB of its loud frames.
std::vector<bool> speech_frames(const fs::path& clean) {
    auto sound = capture_offline::read_sound(clean.string());
    EXPECT_TRUE(sound) << clean;
    if (!sound) {
        return {};
    }
    const auto& samples = sound.value().samples;
    // Samples in 10 ms of a one-channel recording, 480 at 48000 Hz. The channel count is not taken
    // into account, so the clean recording has to be mono for the windows to match the tool's
    // frames.
    const std::size_t size = sound.value().rate / 100;
    std::vector<double> energy;
    for (std::size_t at = 0; at + size <= samples.size(); at += size) {
        double sum = 0.0;
        for (std::size_t i = at; i < at + size; ++i) {
            sum += double(samples[i]) * samples[i];
        }
        // Mean square in decibels, where a constant full-scale signal gives 0 dB. The small term
        // keeps the logarithm finite for digital silence, which comes out at -120 dB.
        energy.push_back(10.0 * std::log10(sum / double(size) + 1e-12));
    }
    std::vector<double> sorted = energy;
    std::sort(sorted.begin(), sorted.end());
    // The 90th percentile stands for the loud frames, so a few peaks do not set the threshold.
    // With 200 frames it is element 180; if that is -20 dB, frames above -55 dB count as speech.
    const double loud = sorted.empty() ? 0.0 : sorted[sorted.size() * 9 / 10];
    std::vector<bool> out;
    for (double e : energy) {
        out.push_back(e > loud - 35.0);
    }
    return out;
}

// Takes the clean recording as the truth and compares it with the tool's output for the same
// speech in silence and in pink noise.
TEST_F(Recordings, SpeakingFollowsSpeechInSilenceAndInPinkNoise) {
    ASSERT_NO_FATAL_FAILURE(make("speech"));
    const auto truth = speech_frames(dir_ / "speech.wav");
    ASSERT_FALSE(truth.empty());
    const std::vector<std::string> names = {"speech-silence.wav", "speech-pink.wav"};
    const auto runs = capture_all(names);
    for (std::size_t c = 0; c < names.size(); ++c) {
        const auto& run = runs[c];
        ASSERT_EQ(run.status, 0) << names[c];
        ASSERT_GE(run.lines.size(), kFirstSecond + truth.size() + 1) << names[c];
        std::size_t early = 0;
        for (std::size_t i = 0; i < kFirstSecond; ++i) {
            // Either sign of speech counts, the detector's result or the flag, and a single frame
            // of it in the first second fails the test.
            early += run.lines[i].at("speaking").get<bool>() ||
                     run.lines[i].at("speaking_flag").get<bool>();
        }
        EXPECT_EQ(early, 0u) << names[c] << ": speaking before the speech";
        std::size_t speech = 0, speaking = 0;
        for (std::size_t i = 0; i < truth.size(); ++i) {
            if (truth[i]) {
                ++speech;
                speaking += run.lines[kFirstSecond + i].at("speaking").get<bool>();
            }
        }
        const double share = double(speaking) / double(speech);
        std::printf("%-18s speaking on %5.1f%% of %zu speech frames\n", names[c].c_str(),
                    100.0 * share, speech);
        // Only frames marked as speech in the clean recording are judged, so pauses inside the
        // sentence neither help nor hurt. Of 400 such frames, 380 must be reported as speaking.
        EXPECT_GE(share, 0.95) << names[c];
    }
}

}  // namespace speaking

}  // namespace
