/*
 * Lists input or output devices by name, marks the default one, and keeps each list for a short
 * time so that repeated calls do not query the audio system again. A single list function serves
 * both directions; a Direction supplies the log texts and the Host and Device methods to call.
 * Each direction has its own cache with its own mutex, and the free functions share one
 * process-wide DeviceLists.
 */
#include <fmt/format.h>

#include "audio/devices.hpp"
#include "lib/log.hpp"

namespace audio {

namespace {

using platform::audio::Device;
using platform::audio::DeviceConfig;
using platform::audio::Host;

constexpr auto kCacheLifetime = std::chrono::seconds(10);

// The two lists differ only in these.
struct Direction {
    const char* line_prefix;
    const char* found_text;
    // Pointers to member functions, called below on the given host or device.
    std::unique_ptr<Device> (Host::*default_device)();
    platform::Result<platform::audio::DeviceList> (Host::*devices)();
    platform::Result<DeviceConfig> (Device::*default_config)() const;
};

constexpr Direction kInput{"  Input device: ", "Found {} input devices",
                           &Host::default_input_device, &Host::input_devices,
                           &Device::default_input_config};
constexpr Direction kOutput{"  Output device: ", "Found {} output devices",
                            &Host::default_output_device, &Host::output_devices,
                            &Device::default_output_config};

platform::Result<DeviceInfoList> list(Host& host, const Direction& direction,
                                      DeviceLists::Cache& cache, const DeviceLists::Clock& clock) {
    {
        // Held only for the cache check, not during the device query, so a slow query does not
        // block other callers. Two callers that both find the list expired may both query, and the
        // later one to finish replaces the cache.
        std::lock_guard lock(cache.mutex);
        // Whole seconds: a list 9.9 s old is still served.
        if (cache.value && std::chrono::duration_cast<std::chrono::seconds>(
                               clock() - cache.value->first) < kCacheLifetime) {
            return cache.value->second;
        }
    }

    // Stays empty when there is no default device or its name cannot be read; the list is then
    // returned with no default marked.
    std::optional<std::string> default_name;
    if (auto device = (host.*direction.default_device)()) {
        if (auto name = device->name()) {
            default_name = *name;
        }
    }

    auto devices = (host.*direction.devices)();
    if (!devices) {
        // An error is not cached, so the next call queries again.
        return devices.error();
    }
    auto& log = logger("audio");
    DeviceInfoList found;
    for (const auto& device : *devices) {
        auto name = device->name();
        if (!name) {
            continue;
        }
        // Compared by name, so devices that share the default's name are all marked.
        bool is_default = default_name && *default_name == *name;
        // The configuration serves only the log line; a device that cannot report one is still
        // listed.
        if (auto config = (device.get()->*direction.default_config)()) {
            log.debug("{}\"{}\" {}Hz {}ch {}{}", direction.line_prefix, *name, config->sample_rate,
                      config->channels, platform::audio::format_name(config->format),
                      is_default ? " [DEFAULT]" : "");
        }
        found.push_back({*name, is_default});
    }
    log.debug(fmt::runtime(direction.found_text), found.size());

    std::lock_guard lock(cache.mutex);
    // The age counts from the end of the query, not from its start.
    cache.value.emplace(clock(), found);
    return found;
}

}  // namespace

DeviceLists::DeviceLists(std::shared_ptr<Host> host, Clock clock)
    : host_(std::move(host)), clock_(std::move(clock)) {}

std::shared_ptr<Host> DeviceLists::host() const {
    return host_ ? host_ : platform::audio::default_host();
}

platform::Result<DeviceInfoList> DeviceLists::inputs() {
    return list(*host(), kInput, input_cache_, clock_);
}

platform::Result<DeviceInfoList> DeviceLists::outputs() {
    return list(*host(), kOutput, output_cache_, clock_);
}

namespace {

DeviceLists& process_lists() {
    // Built on first use and kept until the process exits, which lets the cache work across
    // separate calls.
    static DeviceLists lists;
    return lists;
}

}  // namespace

platform::Result<DeviceInfoList> list_input_devices() {
    return process_lists().inputs();
}

platform::Result<DeviceInfoList> list_output_devices() {
    return process_lists().outputs();
}

}  // namespace audio
