#pragma once

// The built dovrel program, started in a folder of its own with its output in files there.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.hpp"

namespace server::testing {

class DovrelProcess {
  public:
    DovrelProcess(const std::filesystem::path& folder, std::vector<std::string> args)
        : folder_(folder) {
        const std::string program = std::string(PROJECT_BIN_DIR) + "/dovrel";
        args.insert(args.begin(), program);
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::chdir(folder.c_str()) != 0) {
                ::_exit(127);
            }
            std::freopen("stdout.txt", "w", stdout);
            std::freopen("stderr.txt", "w", stderr);
            std::vector<char*> argv;
            for (auto& each : args) {
                argv.push_back(each.data());
            }
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
    }
    ~DovrelProcess() {
        if (!status_) {
            ::kill(pid_, SIGKILL);
            wait_for_exit(std::chrono::seconds(10));
        }
    }
    DovrelProcess(const DovrelProcess&) = delete;
    DovrelProcess& operator=(const DovrelProcess&) = delete;

    // The exit status, or absent while it still runs after `limit`.
    std::optional<int> wait_for_exit(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!status_) {
            int raw = 0;
            if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
                status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return status_;
    }

    // Waits until standard error holds `text` (true) or the program ended without it.
    bool wait_for_stderr(const std::string& text,
                         std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (standard_error().find(text) != std::string::npos) {
                return true;
            }
            if (wait_for_exit(std::chrono::milliseconds(0))) {
                return standard_error().find(text) != std::string::npos;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    std::string standard_error() const { return read_file(folder_ / "stderr.txt"); }
    std::string standard_output() const { return read_file(folder_ / "stdout.txt"); }

  private:
    std::filesystem::path folder_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

}  // namespace server::testing
