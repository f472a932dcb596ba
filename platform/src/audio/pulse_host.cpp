/*
 * Lists the PulseAudio server's devices and opens streams on them. Each query of PulseHost takes a
 * new snapshot, turns one direction of it into a Named through inputs_of() or outputs_of(), and
 * moves the entries from there into PulseDevice objects. A PulseDevice keeps the record that was
 * read and asks the server nothing until a stream is built, so it can still describe a device that
 * has since gone.
 */
#include "pulse_host.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio/device_names.hpp"
#include "pulse_connection.hpp"
#include "pulse_stream.hpp"

namespace platform::audio::pulse {

namespace {

DeviceConfig config_of(const pa_sample_spec& spec) {
    // Rate and channels are the device's own, only the format is translated: a 48000 Hz stereo
    // S24LE device is reported as 48000, 2, F32.
    return {spec.rate, spec.channels, offered_format(spec.format), std::nullopt};
}

class PulseDevice : public Device {
  public:
    PulseDevice(DeviceRecord record, std::string name)
        : record_(std::move(record)), name_(std::move(name)) {}

    Result<std::string> name() const override { return name_; }

    Result<DeviceConfig> default_input_config() const override {
        // A sink has no input configuration even though build_input_stream() accepts it; a caller
        // doing loopback has default_output_config() to go by.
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
        // Empty for a sink whose record names no monitor, which leaves nothing to record from.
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
    std::string name_;
};

// One direction's devices in the server's order, with the names they are listed under.
struct Named {
    // Entry i of records belongs to entry i of names, so both must keep the same length and order.
    std::vector<DeviceRecord> records;
    std::vector<std::string> names;
};

Named named(std::vector<DeviceRecord> records) {
    std::vector<std::optional<std::string>> shown;
    for (const auto& record : records) {
        // A device without a description is listed under its server name.
        shown.emplace_back(record.description.empty() ? record.pa_name : record.description);
    }
    Named result{std::move(records), {}};
    // Needs one filled name back per device, in the same order. Two devices described as "USB
    // Audio" are listed as "USB Audio" and "USB Audio (2)".
    for (auto& name : distinct_device_names(shown)) {
        result.names.push_back(std::move(*name));
    }
    return result;
}

Named inputs_of(Snapshot& snapshot) {
    std::vector<DeviceRecord> microphones;
    for (auto& source : snapshot.sources) {
        // A sink's monitor is no microphone (loopback opens it through the sink).
        if (!source.is_monitor) {
            // The records are moved out, so snapshot.sources is spent afterwards; default_source
            // is a separate string and can still be passed to find().
            microphones.push_back(std::move(source));
        }
    }
    return named(std::move(microphones));
}

Named outputs_of(Snapshot& snapshot) {
    return named(std::move(snapshot.sinks));
}

// The device called `pa_name` under its listed name; null when there is none.
std::unique_ptr<Device> find(Named& devices, const std::string& pa_name) {
    for (std::size_t i = 0; i < devices.records.size(); ++i) {
        // Compared by the server's unique name, since the defaults come in that form and the
        // listed name may carry a suffix.
        if (devices.records[i].pa_name == pa_name) {
            return std::make_unique<PulseDevice>(std::move(devices.records[i]),
                                                 std::move(devices.names[i]));
        }
    }
    return nullptr;
}

DeviceList all(Named& devices) {
    DeviceList list;
    for (std::size_t i = 0; i < devices.records.size(); ++i) {
        list.push_back(std::make_unique<PulseDevice>(std::move(devices.records[i]),
                                                     std::move(devices.names[i])));
    }
    return list;
}

// Every query reads the server afresh; names are made distinct over the whole list, so a
// default device carries the name under which it is listed.
class PulseHost : public Host {
  public:
    std::unique_ptr<Device> default_input_device() override {
        auto snapshot = read_snapshot();
        if (!snapshot) {
            // Failure to reach the server looks the same here as having no default device;
            // input_devices() and output_devices() return the error instead.
            return nullptr;
        }
        // A monitor as the default source means there is no microphone to default to.
        auto inputs = inputs_of(*snapshot);
        return find(inputs, snapshot->default_source);
    }

    std::unique_ptr<Device> default_output_device() override {
        auto snapshot = read_snapshot();
        if (!snapshot) {
            return nullptr;
        }
        auto outputs = outputs_of(*snapshot);
        return find(outputs, snapshot->default_sink);
    }

    Result<DeviceList> input_devices() override {
        auto snapshot = read_snapshot();
        if (!snapshot) {
            return snapshot.error();
        }
        auto inputs = inputs_of(*snapshot);
        return all(inputs);
    }

    Result<DeviceList> output_devices() override {
        auto snapshot = read_snapshot();
        if (!snapshot) {
            return snapshot.error();
        }
        auto outputs = outputs_of(*snapshot);
        return all(outputs);
    }
};

}  // namespace

// Creating the host contacts no server, so it succeeds even with none running; the first query
// finds out.
std::shared_ptr<Host> make_host() {
    return std::make_shared<PulseHost>();
}

}  // namespace platform::audio::pulse
