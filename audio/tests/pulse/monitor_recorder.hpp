#pragma once

// Records what a PulseAudio sink plays, through its monitor, as raw 48 kHz mono f32 in a
// file (parec, which the server feeds in that format whatever the sink's own).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "spawn/child.hpp"

namespace pulse_test {

class MonitorRecorder {
  public:
    MonitorRecorder(const std::string& sink, const std::filesystem::path& file) {
        auto started = spawn::Child::start(
            {.argv = {"parec", "--device=" + sink + ".monitor", "--rate=48000", "--channels=1",
                      "--format=float32le", "--latency-msec=10"},
             .opened_files = {{1, file, O_WRONLY | O_CREAT | O_TRUNC}}});
        if (!started) {
            ADD_FAILURE() << started.error().message;
            return;
        }
        parec_.emplace(std::move(started).value());
    }
    ~MonitorRecorder() { stop(); }
    MonitorRecorder(const MonitorRecorder&) = delete;
    MonitorRecorder& operator=(const MonitorRecorder&) = delete;

    bool running() const { return parec_.has_value(); }
    void stop() {
        if (parec_ && parec_->signal(SIGINT)) {  // parec flushes and quits on an interrupt
            parec_->wait_for(std::chrono::seconds(20));
        }
        parec_.reset();
    }

  private:
    std::optional<spawn::Child> parec_;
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
