#include "pulse_host.hpp"

#include <utility>

#include "pulse_connection.hpp"
#include "pulse_stream.hpp"

namespace platform::audio::pulse {

namespace {

DeviceConfig config_of(const pa_sample_spec& spec) {
    return {spec.rate, spec.channels, offered_format(spec.format), std::nullopt};
}

class PulseDevice : public Device {
  public:
    explicit PulseDevice(DeviceRecord record) : record_(std::move(record)) {}

    Result<std::string> name() const override {
        return record_.description.empty() ? record_.pa_name : record_.description;
    }

    Result<DeviceConfig> default_input_config() const override {
        if (record_.is_sink) {
            return fail("Device does not support input");
        }
        return config_of(record_.spec);
    }

    Result<DeviceConfig> default_output_config() const override {
        if (!record_.is_sink) {
            return fail("Device does not support output");
        }
        return config_of(record_.spec);
    }

    Result<std::unique_ptr<Stream>> build_input_stream(const StreamConfig& config,
                                                       InputCallback data,
                                                       ErrorCallback error) override {
        // On a sink, record what it plays through its monitor source.
        const std::string& source = record_.is_sink ? record_.monitor_source : record_.pa_name;
        if (source.empty()) {
            return fail("Device does not support input");
        }
        return open_stream(Direction::Record, source, config, std::move(data), nullptr,
                           std::move(error));
    }

    Result<std::unique_ptr<Stream>> build_output_stream(const StreamConfig& config,
                                                        OutputCallback data,
                                                        ErrorCallback error) override {
        if (!record_.is_sink) {
            return fail("Device does not support output");
        }
        return open_stream(Direction::Playback, record_.pa_name, config, nullptr, std::move(data),
                           std::move(error));
    }

  private:
    DeviceRecord record_;
};

class PulseHost : public Host {
  public:
    std::unique_ptr<Device> default_input_device() override {
        auto snapshot = read_snapshot();
        if (!snapshot) {
            return nullptr;
        }
        for (auto& source : snapshot->sources) {
            // A monitor as the default source means there is no microphone to default to.
            if (source.pa_name == snapshot->default_source && !source.is_monitor) {
                return std::make_unique<PulseDevice>(std::move(source));
            }
        }
        return nullptr;
    }

    std::unique_ptr<Device> default_output_device() override {
        auto snapshot = read_snapshot();
        if (!snapshot) {
            return nullptr;
        }
        for (auto& sink : snapshot->sinks) {
            if (sink.pa_name == snapshot->default_sink) {
                return std::make_unique<PulseDevice>(std::move(sink));
            }
        }
        return nullptr;
    }

    Result<DeviceList> input_devices() override {
        auto snapshot = read_snapshot();
        if (!snapshot) {
            return snapshot.error();
        }
        DeviceList devices;
        for (auto& source : snapshot->sources) {
            if (!source.is_monitor) {
                devices.push_back(std::make_unique<PulseDevice>(std::move(source)));
            }
        }
        return devices;
    }

    Result<DeviceList> output_devices() override {
        auto snapshot = read_snapshot();
        if (!snapshot) {
            return snapshot.error();
        }
        DeviceList devices;
        for (auto& sink : snapshot->sinks) {
            devices.push_back(std::make_unique<PulseDevice>(std::move(sink)));
        }
        return devices;
    }
};

}  // namespace

std::shared_ptr<Host> make_host() {
    return std::make_shared<PulseHost>();
}

}  // namespace platform::audio::pulse
