#pragma once

// The capture and playback device lists for the user interface, each kept for up to 10 s
// because the interface asks every 2.5 s.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/host.hpp"
#include "platform/result.hpp"

namespace audio {

struct DeviceInfo {
    std::string name;
    bool is_default = false;

    bool operator==(const DeviceInfo&) const = default;
};

using DeviceInfoList = std::vector<DeviceInfo>;

// Two cached lists over one host. Each cache has its own lock, held only to read or
// replace it, never while enumerating.
class DeviceLists {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // A null host means the process's host at each enumeration.
    explicit DeviceLists(std::shared_ptr<platform::audio::Host> host = nullptr,
                         Clock clock = std::chrono::steady_clock::now);

    platform::Result<DeviceInfoList> inputs();
    platform::Result<DeviceInfoList> outputs();

    struct Cache {
        std::mutex mutex;
        std::optional<std::pair<std::chrono::steady_clock::time_point, DeviceInfoList>> value;
    };

  private:
    std::shared_ptr<platform::audio::Host> host() const;

    std::shared_ptr<platform::audio::Host> host_;
    Clock clock_;
    Cache input_cache_;
    Cache output_cache_;
};

// The process-wide lists over the process's host.
platform::Result<DeviceInfoList> list_input_devices();
platform::Result<DeviceInfoList> list_output_devices();

}  // namespace audio
