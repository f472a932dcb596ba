// engine-smoke against the real PulseAudio daemon: the join sound reaches the null sink
// and, recorded from its monitor, lasts as long as the sound.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fcntl.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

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

// parec writing raw 48 kHz mono f32 from the sink's monitor into a file.
class Recorder {
  public:
    explicit Recorder(const std::filesystem::path& file) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        std::vector<std::string> args = {
            "parec",        "--device=test.monitor", "--rate=48000",
            "--channels=1", "--format=float32le",    "--latency-msec=10"};
        std::vector<char*> argv;
        for (auto& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "parec", &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Recorder() { stop(); }
    bool running() const { return pid_ > 0; }
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGINT);  // parec flushes and quits on an interrupt
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

  private:
    pid_t pid_ = -1;
};

// Waits (at most 5 s) until the file is larger than `bytes`.
bool wait_for_size(const std::filesystem::path& file, std::uintmax_t bytes) {
    for (int i = 0; i < 500; ++i) {
        std::error_code error;
        if (std::filesystem::file_size(file, error) > bytes && !error) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::vector<float> read_raw(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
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
    Recorder recorder(file);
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
