#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "spawn/child.hpp"

namespace ui::testing {

// A child program started without a shell, with the parent's environment plus `env`
// (an empty value removes the variable). Stopped by its pid: SIGTERM, then SIGKILL after 3 s.
// One that cannot be started fails the test with the reason, and has ended with status 127.
class Process {
  public:
    Process(std::vector<std::string> argv, std::map<std::string, std::string> env = {},
            std::filesystem::path working_dir = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    Process(Process&& other) noexcept;
    Process& operator=(Process&&) = delete;

    // -1 once it has ended.
    pid_t pid() const { return child_ ? child_->pid() : -1; }
    bool running();
    // Sends the signal while the process runs; false once it has ended (and been reaped).
    bool signal(int number);
    // The same to the process group that the process leads; false when it leads none or ended.
    bool signal_group(int number);
    // Stops the process; returns its exit status (or 128 + signal).
    int stop();
    // Waits at most `seconds` for it to end by itself; nullopt-like -1 when still running.
    int wait_exit(double seconds);

  private:
    std::optional<spawn::Child> child_;
};

// A free UDP port on the loopback address, as the kernel hands it out.
int free_udp_port();

}  // namespace ui::testing
