#pragma once

// The built dovrel program, started in a folder of its own with its output in files there.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "spawn/child.hpp"
#include "temp_dir.hpp"

namespace server::testing {

// Where the program's standard error goes.
enum class ErrorStream { File, Closed, BrokenPipe };

class DovrelProcess {
  public:
    // `environment` adds NAME=value entries to the program's environment. A program that
    // cannot be started fails the test with the reason, and has ended with status 127.
    DovrelProcess(const std::filesystem::path& folder, std::vector<std::string> args,
                  ErrorStream error_stream = ErrorStream::File,
                  std::vector<std::string> environment = {})
        : folder_(folder) {
        spawn::Options options{
            .argv = {std::string(PROJECT_BIN_DIR) + "/dovrel"},
            .folder = folder,
            .opened_files = {{STDOUT_FILENO, "stdout.txt", O_WRONLY | O_CREAT | O_TRUNC}}};
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        for (const auto& entry : environment) {
            const auto equals = entry.find('=');
            options.environment[entry.substr(0, equals)] = entry.substr(equals + 1);
        }
        int pipe_ends[2] = {-1, -1};
        switch (error_stream) {
            case ErrorStream::File:
                options.opened_files.push_back(
                    {STDERR_FILENO, "stderr.txt", O_WRONLY | O_CREAT | O_TRUNC});
                break;
            case ErrorStream::Closed:
                options.closed_fds.push_back(STDERR_FILENO);
                break;
            case ErrorStream::BrokenPipe:
                if (::pipe2(pipe_ends, O_CLOEXEC) != 0) {
                    ADD_FAILURE() << "pipe failed";
                    status_ = 127;
                    return;
                }
                options.copied_fds.emplace_back(STDERR_FILENO, pipe_ends[1]);
                break;
        }
        auto started = spawn::Child::start(options);
        if (error_stream == ErrorStream::BrokenPipe) {
            // Nobody reads: every write to standard error meets a closed pipe.
            ::close(pipe_ends[0]);
            ::close(pipe_ends[1]);
        }
        if (!started) {
            ADD_FAILURE() << started.error().message;
            status_ = 127;
            return;
        }
        child_.emplace(std::move(started).value());
    }
    DovrelProcess(const DovrelProcess&) = delete;
    DovrelProcess& operator=(const DovrelProcess&) = delete;

    // The exit status, or absent while it still runs after `limit`.
    std::optional<int> wait_for_exit(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        if (child_ && !status_) {
            status_ = child_->wait_for(limit);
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
    // Killed and reaped, when it still runs, as the object goes.
    std::optional<spawn::Child> child_;
    std::optional<int> status_;
};

}  // namespace server::testing
