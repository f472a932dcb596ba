#pragma once

// A child program with a pipe to its standard input and one from its standard output, for
// end-to-end tests. Ended (and reaped) when the object goes away.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace e2e {

class ChildProcess {
  public:
    using Clock = std::chrono::steady_clock;

    // Standard error goes to stderr_path when one is given, else stays the test's own. The
    // child gets the test's environment with the "NAME=value" entries of `environment` added.
    ChildProcess(const std::vector<std::string>& argv, const std::string& cwd,
                 const std::string& stderr_path = {},
                 const std::vector<std::string>& environment = {}) {
        // A child that died must fail the write that follows, not end the test without a word.
        ::signal(SIGPIPE, SIG_IGN);
        int to_child[2];
        int from_child[2];
        if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        if (!stderr_path.empty()) {
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
        }
        std::vector<char*> args;
        for (const auto& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        // An added entry replaces the test's own of that name: getenv would find the first.
        std::vector<char*> env;
        for (const auto& entry : environment) {
            env.push_back(const_cast<char*>(entry.c_str()));
        }
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string_view own(*entry);
            const auto named = [&](const std::string& added) {
                const auto equals = added.find('=');
                return own.substr(0, own.find('=')) == std::string_view(added).substr(0, equals);
            };
            if (std::none_of(environment.begin(), environment.end(), named)) {
                env.push_back(*entry);
            }
        }
        env.push_back(nullptr);
        const int spawned =
            ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), env.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(to_child[0]);
        ::close(from_child[1]);
        stdin_ = to_child[1];
        stdout_ = from_child[0];
        if (spawned != 0) {
            pid_ = -1;
            throw std::runtime_error("cannot start " + argv[0]);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() {
        close_stdin();
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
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

    // The exit status, or none when the child still runs at the deadline.
    std::optional<int> wait_exit(Clock::time_point deadline) {
        while (!status_) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (Clock::now() >= deadline) {
                return std::nullopt;
            }
            ::usleep(5000);
        }
        return status_;
    }

    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string buffered_;
    std::optional<int> status_;
};

}  // namespace e2e
