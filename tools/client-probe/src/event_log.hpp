#pragma once

// Standard output as one JSON object per line, each stamped with CLOCK_MONOTONIC in
// milliseconds; remembers what it printed so a script can wait for an event type.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <stop_token>
#include <string>

namespace client_probe {

using Json = nlohmann::ordered_json;

double monotonic_ms();

class EventLog {
  public:
    explicit EventLog(std::ostream& out) : out_(out) {}

    // Prints {"type": type, "mono_ms": ..., fields...}.
    void print(const std::string& type, Json fields = Json::object());

    // Waits until an event of the type is printed after `mark` of them had been; false at
    // the deadline or when stopped.
    bool wait_for(const std::string& type, std::size_t mark,
                  std::chrono::steady_clock::time_point deadline, std::stop_token stop);
    std::size_t count(const std::string& type);

  private:
    std::ostream& out_;
    std::mutex mutex_;
    std::condition_variable_any printed_;
    std::map<std::string, std::size_t> counts_;
};

}  // namespace client_probe
