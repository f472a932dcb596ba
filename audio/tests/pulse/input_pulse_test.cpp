// Microphone capture against the real PulseAudio daemon: a pipe source fed with a 44.1 kHz
// tone at real-time pace is captured at its own rate, converted to 48 kHz frames, with no
// overruns.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../pass_through_denoiser.hpp"
#include "audio/input/capture.hpp"
#include "test_support/temp_folder.hpp"

namespace audio::input {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    std::array<char, 256> chunk;
    while (std::fgets(chunk.data(), chunk.size(), pipe) != nullptr) {
        out += chunk.data();
    }
    pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
        out.pop_back();
    }
    return out;
}

TEST(PulseInput, PipeSourceAt44kIsCapturedAndConvertedWithoutOverruns) {
    if (std::getenv("PULSE_SERVER") == nullptr ||
        run("pactl info >/dev/null 2>&1; echo $?") != "0") {
        GTEST_SKIP() << "no PulseAudio daemon";
    }
    // Removed after the module below is unloaded, which made the pipe in it.
    const test_support::TempFolder folder("pulse-mic-");
    const fs::path dir = folder.path();
    const fs::path fifo = dir / "mic.fifo";  // made by the module
    const std::string description = "FileMic" + std::to_string(getpid());
    std::string module = run("pactl load-module module-pipe-source source_name=file_mic_" +
                             std::to_string(getpid()) + " file=" + fifo.string() +
                             " format=float32le rate=44100 channels=1 source_properties="
                             "device.description=" +
                             description + " 2>/dev/null");
    if (module.empty()) {
        GTEST_SKIP() << "module-pipe-source is not available";
    }
    std::unique_ptr<std::string, void (*)(std::string*)> unload(
        &module, [](std::string* id) { run("pactl unload-module " + *id); });
    const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);

    auto [frame_tx, frame_rx] = make_frame_channel();
    auto stats = std::make_shared<AudioStats>();
    InputSetup setup{nullptr,
                     description,
                     std::move(frame_tx),
                     std::nullopt,
                     std::make_shared<InputControls>(0.005f, 1.0f),
                     stats,
                     {},
                     {}};
    setup.chain_parts.denoiser = [] { return std::make_unique<PassThrough>(); };
    auto started = start_input(std::move(setup));
    ASSERT_TRUE(started.ok()) << started.error().message;
    EXPECT_EQ(started.value()->config().sample_rate, 44100u);
    EXPECT_EQ(started.value()->config().channels, 1u);

    // 1.5 s of a 440 Hz tone, written in 10 ms pieces at the pace of a real microphone.
    std::jthread writer([fd] {
        const auto start = std::chrono::steady_clock::now();
        std::vector<float> piece(441);
        for (int p = 0; p < 150; ++p) {
            for (std::size_t i = 0; i < piece.size(); ++i) {
                const double t = double(p * 441 + i) / 44100.0;
                piece[i] = float(0.3 * std::sin(2 * M_PI * 440.0 * t));
            }
            const auto bytes = piece.size() * sizeof(float);
            std::size_t written = 0;
            while (written < bytes) {
                const auto n = write(fd, reinterpret_cast<const char*>(piece.data()) + written,
                                     bytes - written);
                if (n > 0) {
                    written += static_cast<std::size_t>(n);
                } else {
                    std::this_thread::sleep_for(1ms);
                }
            }
            std::this_thread::sleep_until(start + (p + 1) * 10ms);
        }
    });

    std::vector<VoiceFrame> frames;
    const auto deadline = std::chrono::steady_clock::now() + 2500ms;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto frame = frame_rx.recv_timeout(20ms)) {
            frames.push_back(*frame);
        }
    }
    writer.join();
    started.value().reset();
    close(fd);

    EXPECT_EQ(stats->input_overruns.load(), 0u);
    // 1.5 s written; the source may begin a little late and keep a little back.
    EXPECT_GE(frames.size(), 120u);
    EXPECT_LE(frames.size(), 160u);
    // 440 Hz at 48 kHz: 8.8 zero crossings per 10 ms frame, and the level kept.
    std::size_t crossings = 0, counted = 0;
    double energy = 0.0;
    for (std::size_t f = 40; f + 10 < frames.size(); ++f, ++counted) {
        for (std::size_t i = 1; i < frames[f].size(); ++i) {
            crossings += (frames[f][i - 1] < 0.0f) != (frames[f][i] < 0.0f);
            energy += double(frames[f][i]) * frames[f][i];
        }
    }
    ASSERT_GT(counted, 0u);
    EXPECT_NEAR(double(crossings) / double(counted), 8.8, 0.6);
    EXPECT_GT(std::sqrt(energy / double(counted * 479)), 0.05);
}

}  // namespace
}  // namespace audio::input
