// The voice-loop tool end to end: 5 % loss and 20 ms jitter, then a calm network.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

namespace {

// A 6 s, 48 kHz mono 16-bit WAV of a gliding, pulsing two-tone voice stand-in.
void write_input(const std::filesystem::path& path) {
    // Six seconds at 48000 samples each make 288000 samples, so the data chunk holds 576000 bytes.
    const std::uint32_t samples = 6 * 48000;
    std::ofstream out(path, std::ios::binary);
    // Both writers copy the value's bytes in host order, which gives WAV's little-endian fields on
    // a little-endian machine.
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    // The RIFF size counts what follows this field: 36 header bytes plus the data, here 576036.
    u32(36 + samples * 2);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(48000);
    u32(96000);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(samples * 2);
    double phase = 0.0;
    for (std::uint32_t i = 0; i < samples; ++i) {
        double t = i / 48000.0;
        // The frequency glides between 110 and 330 Hz. Adding up the phase step by step keeps the
        // wave continuous while its frequency changes.
        phase += 2 * M_PI * (220.0 + 110.0 * std::sin(2 * M_PI * 0.7 * t)) / 48000.0;
        double pulse = 0.6 + 0.4 * std::sin(2 * M_PI * 4.0 * t);
        // The pulse peaks at 1.0, so x stays within 0.4 * 1.5 = 0.6 and the scaled sample within
        // 12000, inside the 16-bit range.
        double x = 0.4 * pulse * (std::sin(phase) + 0.5 * std::sin(2.5 * phase));
        // The cast goes through int16_t first because converting a negative double straight to an
        // unsigned type is undefined.
        u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(x * 20000)));
    }
}

// Collects standard output only. If the pipe cannot be opened the result is empty, and figure()
// then reports each value as missing.
std::string run(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return output;
    }
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) {
        output += buffer;
    }
    pclose(pipe);
    return output;
}

// Returns the first capture group of the first match as a number. A missing match records a
// failure but lets the test go on; the NaN it returns makes later comparisons with it false.
double figure(const std::string& text, const std::string& pattern) {
    std::smatch match;
    if (!std::regex_search(text, match, std::regex(pattern))) {
        ADD_FAILURE() << "no match for " << pattern << " in\n" << text;
        return NAN;
    }
    return std::stod(match[1]);
}

TEST(PlaybackVoiceLoop, LossAndJitterKeepTheDurationAndMoveTheTarget) {
    // The process id in the name keeps test processes running at the same time out of each other's
    // files.
    auto dir = std::filesystem::temp_directory_path() /
               ("voice-loop-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                "-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    write_input(dir / "in.wav");
    std::string report = run(std::string(PROJECT_BIN_DIR) + "/voice-loop --in " +
                             (dir / "in.wav").string() + " --out " + (dir / "out.wav").string() +
                             " --loss 5 --jitter-ms 20 --seed 7 --calm-after 3 2>/dev/null");

    double in_ms = figure(report, R"(input duration: ([0-9.]+) ms)");
    double out_ms = figure(report, R"(output duration: ([0-9.]+) ms)");
    // Three percent of a 6000 ms input allows 180 ms of difference either way.
    EXPECT_NEAR(out_ms, in_ms, in_ms * 0.03);
    double played_ms = figure(report, R"(stream played: ([0-9.]+) ms, from)");
    EXPECT_NEAR(played_ms, in_ms, in_ms * 0.03);
    double start = figure(report, R"(jitter target: start ([0-9]+) ms)");
    double peak = figure(report, R"(peak ([0-9]+) ms)");
    // A digit must follow "end ", so the "end-to-end delay" text cannot be taken for this figure.
    double end = figure(report, R"(end ([0-9]+) ms)");
    EXPECT_GT(peak, start + 10) << "the target rises under jitter";
    EXPECT_LT(end, peak) << "and decays once the network is calm";
    // The two counts are added because lost audio may be covered in either way; the test does not
    // demand a particular split.
    EXPECT_GT(
        figure(report, R"(fec frames: ([0-9]+))") + figure(report, R"(concealed frames: ([0-9]+))"),
        0);
    double delay = figure(report, R"(end-to-end delay: ([0-9.]+) ms)");
    EXPECT_GT(delay, 20.0);
    EXPECT_LT(delay, 250.0);
    EXPECT_TRUE(std::filesystem::exists(dir / "out.wav"));
    std::filesystem::remove_all(dir);
}

}  // namespace
