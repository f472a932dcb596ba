#pragma once

// dovrel started from beside this program, in a scratch folder, on a free loopback port.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "spawn/child.hpp"

namespace bench_relay {

class ServerProcess {
  public:
    // Starts dovrel with the relay's info lines off, so logging does not weigh on the figures.
    ServerProcess();
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // User plus system CPU time the server has used so far, in seconds.
    double cpu_seconds() const;
    // Resident memory of the server now, in bytes.
    std::uint64_t resident_bytes() const;

  private:
    std::filesystem::path folder_;
    std::optional<spawn::Child> child_;
    int port_ = 0;
};

}  // namespace bench_relay
