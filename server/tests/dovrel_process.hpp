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

extern char** environ;

namespace server::testing {

// Where the program's standard error goes.
enum class ErrorStream { File, Closed, BrokenPipe };

class DovrelProcess {
  public:
    // `environment` adds NAME=value entries to the program's environment.
    DovrelProcess(const std::filesystem::path& folder, std::vector<std::string> args,
                  ErrorStream error_stream = ErrorStream::File,
                  std::vector<std::string> environment = {})
        : folder_(folder) {
        for (char** each = environ; *each; ++each) {
            environment.emplace_back(*each);
        }
        std::vector<char*> envp;
        for (auto& each : environment) {
            envp.push_back(each.data());
        }
        envp.push_back(nullptr);
        int pipe_ends[2] = {-1, -1};
        if (error_stream == ErrorStream::BrokenPipe && ::pipe(pipe_ends) != 0) {
            std::abort();
        }
        const std::string program = std::string(PROJECT_BIN_DIR) + "/dovrel";
        args.insert(args.begin(), program);
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::chdir(folder.c_str()) != 0) {
                ::_exit(127);
            }
            std::freopen("stdout.txt", "w", stdout);
            switch (error_stream) {
                case ErrorStream::File:
                    std::freopen("stderr.txt", "w", stderr);
                    break;
                case ErrorStream::Closed:
                    ::close(STDERR_FILENO);
                    break;
                case ErrorStream::BrokenPipe:
                    ::dup2(pipe_ends[1], STDERR_FILENO);
                    ::close(pipe_ends[0]);
                    ::close(pipe_ends[1]);
                    break;
            }
            std::vector<char*> argv;
            for (auto& each : args) {
                argv.push_back(each.data());
            }
            argv.push_back(nullptr);
            ::execve(program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        if (error_stream == ErrorStream::BrokenPipe) {
            // Nobody reads: every write to standard error meets a closed pipe.
            ::close(pipe_ends[0]);
            ::close(pipe_ends[1]);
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
    std::string log_file() const { return read_file(folder_ / "server.log"); }
    std::string standard_output() const { return read_file(folder_ / "stdout.txt"); }

  private:
    std::filesystem::path folder_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

}  // namespace server::testing
