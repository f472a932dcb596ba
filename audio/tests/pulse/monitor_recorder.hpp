#pragma once

// Records what a PulseAudio sink plays, through its monitor, as raw 48 kHz mono f32 in a
// file (parec, which the server feeds in that format whatever the sink's own).

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fcntl.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace pulse_test {

class MonitorRecorder {
  public:
    MonitorRecorder(const std::string& sink, const std::filesystem::path& file) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        std::vector<std::string> args = {"parec",
                                         "--device=" + sink + ".monitor",
                                         "--rate=48000",
                                         "--channels=1",
                                         "--format=float32le",
                                         "--latency-msec=10"};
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
    ~MonitorRecorder() { stop(); }
    MonitorRecorder(const MonitorRecorder&) = delete;
    MonitorRecorder& operator=(const MonitorRecorder&) = delete;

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
inline bool wait_for_size(const std::filesystem::path& file, std::uintmax_t bytes) {
    for (int i = 0; i < 500; ++i) {
        std::error_code error;
        if (std::filesystem::file_size(file, error) > bytes && !error) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

inline std::vector<float> read_raw(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

}  // namespace pulse_test
