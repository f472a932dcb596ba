// engine-smoke against the real PulseAudio daemon: the join sound reaches the null sink
// and, recorded from its monitor, lasts as long as the sound.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "monitor_recorder.hpp"

namespace {

using pulse_test::read_raw;
using pulse_test::wait_for_size;

std::string run(const std::string& command) {
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (fgets(buffer, sizeof buffer, pipe) != nullptr) {
            output += buffer;
        }
        pclose(pipe);
    }
    return output;
}

TEST(PlaybackEngineSmoke, JoinSoundReachesTheNullSinkWithItsLength) {
    if (std::getenv("PULSE_SERVER") == nullptr) {
        GTEST_SKIP() << "needs the PulseAudio daemon of scripts/test";
    }
    // A silent microphone, so that the engine finds a default input.
    std::string module = run("pactl load-module module-null-source source_name=smoke_mic");
    ASSERT_FALSE(module.empty());
    run("pactl set-default-source smoke_mic");

    auto dir =
        std::filesystem::temp_directory_path() / ("engine-smoke-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "monitor.raw";
    pulse_test::MonitorRecorder recorder("test", file);
    ASSERT_TRUE(recorder.running());
    // Start the engine only once the recording runs, and stop recording only once it has
    // caught up with the end of the run.
    ASSERT_TRUE(wait_for_size(file, 0));
    std::string report =
        run(std::string(PROJECT_BIN_DIR) + "/engine-smoke --sound join --hold-ms 300 2>&1");
    wait_for_size(file, std::filesystem::file_size(file) + 48000 * sizeof(float) / 2);
    recorder.stop();
    run("pactl unload-module " + module);

    EXPECT_NE(report.find("playing join"), std::string::npos) << report;
    EXPECT_NE(report.find("engine stopped"), std::string::npos) << report;
    std::vector<float> recorded = read_raw(dir / "monitor.raw");
    std::filesystem::remove_all(dir);

    std::size_t first = recorded.size();
    std::size_t last = 0;
    float peak = 0.0f;
    for (std::size_t i = 0; i < recorded.size(); ++i) {
        float level = std::fabs(recorded[i]);
        peak = std::max(peak, level);
        if (level > 0.001f) {
            first = std::min(first, i);
            last = i;
        }
    }
    ASSERT_LT(first, recorded.size()) << "nothing audible was recorded";
    EXPECT_GT(peak, 0.2f);
    double heard_ms = static_cast<double>(last - first) / 48.0;
    EXPECT_NEAR(heard_ms, 751.0, 40.0);
}

}  // namespace
