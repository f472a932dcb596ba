#pragma once

// The probe's own user map, kept from the events as the App keeps its own, and shared with
// the script, which names users by display name or #ID.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace client_probe {

class Users {
  public:
    void replace(const std::map<std::uint64_t, std::string>& users);
    void set(std::uint64_t id, const std::string& name);
    void remove(std::uint64_t id);
    void clear();

    // "#ID" is taken as it is; a name must be known.
    std::optional<std::uint64_t> resolve(const std::string& user) const;

  private:
    mutable std::mutex mutex_;
    std::map<std::uint64_t, std::string> names_;
};

}  // namespace client_probe
