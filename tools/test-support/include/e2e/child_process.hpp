#pragma once

// A child program with a pipe to its standard input and one from its standard output, for
// end-to-end tests. Ended (and reaped) when the object goes away.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "spawn/child.hpp"

namespace e2e {

class ChildProcess {
  public:
    using Clock = std::chrono::steady_clock;

    // Standard error goes to stderr_path when one is given, else stays the test's own. The
    // child gets the test's environment with the "NAME=value" entries of `environment` added.
    // Throws, with the reason, when the child cannot be started.
    ChildProcess(const std::vector<std::string>& argv, const std::string& cwd,
                 const std::string& stderr_path = {},
                 const std::vector<std::string>& environment = {}) {
        // A child that died must fail the write that follows, not end the test without a word.
        ::signal(SIGPIPE, SIG_IGN);
        int to_child[2];
        int from_child[2];
        if (::pipe2(to_child, O_CLOEXEC) != 0) {
            throw std::runtime_error(std::string("pipe failed: ") + std::strerror(errno));
        }
        if (::pipe2(from_child, O_CLOEXEC) != 0) {
            ::close(to_child[0]);
            ::close(to_child[1]);
            throw std::runtime_error(std::string("pipe failed: ") + std::strerror(errno));
        }
        spawn::Options options{
            .argv = argv,
            .folder = cwd,
            .copied_fds = {{STDIN_FILENO, to_child[0]}, {STDOUT_FILENO, from_child[1]}}};
        if (!stderr_path.empty()) {
            options.opened_files.push_back(
                {STDERR_FILENO, stderr_path, O_WRONLY | O_CREAT | O_TRUNC});
        }
        for (const auto& entry : environment) {
            const auto equals = entry.find('=');
            options.environment[entry.substr(0, equals)] =
                equals == std::string::npos ? std::string() : entry.substr(equals + 1);
        }
        auto started = spawn::Child::start(options);
        ::close(to_child[0]);
        ::close(from_child[1]);
        stdin_ = to_child[1];
        stdout_ = from_child[0];
        if (!started) {
            close_stdin();
            ::close(stdout_);
            throw std::runtime_error(started.error().message);
        }
        child_.emplace(std::move(started).value());
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() {
        close_stdin();
        child_.reset();
        if (stdout_ >= 0) {
            ::close(stdout_);
        }
    }

    void write_line(const std::string& line) {
        const std::string data = line + "\n";
        std::size_t done = 0;
        while (done < data.size()) {
            const auto wrote = ::write(stdin_, data.data() + done, data.size() - done);
            if (wrote <= 0) {
                throw std::runtime_error("child's input closed: " +
                                         std::string(std::strerror(errno)));
            }
            done += static_cast<std::size_t>(wrote);
        }
    }
    void close_stdin() {
        if (stdin_ >= 0) {
            ::close(stdin_);
            stdin_ = -1;
        }
    }

    // The next line of output, or none when none came before the deadline or output ended.
    std::optional<std::string> read_line(Clock::time_point deadline) {
        while (true) {
            if (const auto newline = buffered_.find('\n'); newline != std::string::npos) {
                auto line = buffered_.substr(0, newline);
                buffered_.erase(0, newline + 1);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0 || stdout_ < 0) {
                return std::nullopt;
            }
            pollfd waiting{stdout_, POLLIN, 0};
            if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            char chunk[65536];
            const auto got = ::read(stdout_, chunk, sizeof chunk);
            if (got <= 0) {
                ::close(stdout_);
                stdout_ = -1;
                return std::nullopt;
            }
            buffered_.append(chunk, static_cast<std::size_t>(got));
        }
    }

    // Whether the child's output has ended (read_line found its end).
    bool output_ended() const { return stdout_ < 0; }

    // The exit status, or none when the child still runs at the deadline.
    std::optional<int> wait_exit(Clock::time_point deadline) {
        return child_->wait_until(deadline);
    }

    // -1 once reaped.
    pid_t pid() const { return child_->pid(); }
    // Refused once the child is reaped.
    bool signal(int number) { return child_->signal(number).ok(); }

  private:
    std::optional<spawn::Child> child_;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string buffered_;
};

}  // namespace e2e
