#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace ui::testing {

// A child program started without a shell, with the parent's environment plus `env`
// (an empty value removes the variable). Stopped by its pid: SIGTERM, then SIGKILL after 3 s.
class Process {
  public:
    Process(std::vector<std::string> argv, std::map<std::string, std::string> env = {},
            std::filesystem::path working_dir = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    Process(Process&& other) noexcept;
    Process& operator=(Process&&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // Sends the signal while the process runs. False once it has ended: its pid is -1 then,
    // which kill(2) takes for every process there is.
    bool signal(int number);
    // Stops the process; returns its exit status (or 128 + signal).
    int stop();
    // Waits at most `seconds` for it to end by itself; nullopt-like -1 when still running.
    int wait_exit(double seconds);

  private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// A free UDP port on the loopback address, as the kernel hands it out.
int free_udp_port();

}  // namespace ui::testing
