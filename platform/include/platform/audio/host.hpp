#pragma once

// The audio device I/O layer: a host lists devices and names the default ones; a device
// reports its default configurations and opens streams. An input stream on an output
// device records what that device plays (loopback).

#include <memory>
#include <string>
#include <vector>

#include "platform/audio/format.hpp"
#include "platform/audio/stream.hpp"
#include "platform/result.hpp"

namespace platform::audio {

class Device {
  public:
    virtual ~Device() = default;

    // May fail: a device can vanish or refuse to tell.
    virtual Result<std::string> name() const = 0;
    // "Device does not support input" / "... output" when the device cannot work that way.
    virtual Result<DeviceConfig> default_input_config() const = 0;
    virtual Result<DeviceConfig> default_output_config() const = 0;

    // On a capture device: its input. On an output device: a loopback of what it plays.
    virtual Result<std::unique_ptr<Stream>> build_input_stream(const StreamConfig& config,
                                                               InputCallback data,
                                                               ErrorCallback error) = 0;
    virtual Result<std::unique_ptr<Stream>> build_output_stream(const StreamConfig& config,
                                                                OutputCallback data,
                                                                ErrorCallback error) = 0;
};

using DeviceList = std::vector<std::unique_ptr<Device>>;

class Host {
  public:
    virtual ~Host() = default;

    // Null when the system has no such default. A default device has the name it is listed
    // under.
    virtual std::unique_ptr<Device> default_input_device() = 0;
    virtual std::unique_ptr<Device> default_output_device() = 0;
    // Capture-capable and playback-capable devices, in the system's order, no two of one
    // direction with the same name (see device_names.hpp).
    virtual Result<DeviceList> input_devices() = 0;
    virtual Result<DeviceList> output_devices() = 0;
};

// The process's host: the PulseAudio backend unless replaced (tests install a fake).
std::shared_ptr<Host> default_host();
// Replaces the process's host; null restores the PulseAudio backend.
void set_default_host(std::shared_ptr<Host> host);

}  // namespace platform::audio
