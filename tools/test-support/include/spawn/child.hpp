#pragma once

// A child program that tests, tools and benchmarks start and signal. It dies with the process
// that started it however that ends (a SIGKILL, a crash, an abort), is signalled only while it
// is started and not yet reaped, and is waited for by its own pid alone.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace spawn {

// A file the child gets as descriptor `fd`, opened in the child (after the change of folder).
struct OpenedFile {
    int fd;
    std::filesystem::path path;
    int flags;
    mode_t mode = 0644;
};

struct Options {
    // argv[0] without a slash is looked up in PATH.
    std::vector<std::string> argv = {};
    // The child's folder; empty: the parent's.
    std::filesystem::path folder = {};
    // The child's environment: the parent's, or none at all, with `environment`'s changes.
    bool empty_environment = false;
    // Changes to the environment: a value sets the variable, none removes it.
    std::map<std::string, std::optional<std::string>> environment = {};
    // Descriptors of the child that are copies of the parent's: {child's, parent's}.
    std::vector<std::pair<int, int>> copied_fds = {};
    std::vector<OpenedFile> opened_files = {};
    // Descriptors the child starts without.
    std::vector<int> closed_fds = {};
};

class Child {
  public:
    using Clock = std::chrono::steady_clock;

    // The running child, or why it could not be started ("cannot start NAME: exec: ...").
    static platform::Result<Child> start(const Options& options);

    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Kills and reaps a child that still runs.
    ~Child();

    // Its pid while it is not reaped, else -1 (which no call here takes for a process).
    pid_t pid() const { return pid_; }
    // Reaps it when it has ended; true while it runs.
    bool running();
    // Sends the signal; refused once the child is reaped, since its pid may be another's then.
    platform::Result<void> signal(int number);
    // Sends the signal to the child's process group, which it must lead (it called setsid or
    // setpgid): refused otherwise, and once the child is reaped.
    platform::Result<void> signal_group(int number);
    // Its exit status (128 + the signal that ended it) once ended, or none at the deadline.
    std::optional<int> wait_until(Clock::time_point deadline);
    std::optional<int> wait_for(std::chrono::milliseconds limit) {
        return wait_until(Clock::now() + limit);
    }
    // SIGTERM, then SIGKILL when it still runs after `grace`; its exit status.
    int stop(std::chrono::milliseconds grace);
    // Its exit status once reaped.
    std::optional<int> status() const { return status_; }

  private:
    explicit Child(pid_t pid) : pid_(pid) {}
    // Reaps it without waiting (or waiting, when `block`); true once reaped.
    bool reap(bool block);

    pid_t pid_ = -1;
    std::optional<int> status_;
};

}  // namespace spawn
