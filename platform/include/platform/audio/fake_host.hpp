#pragma once

// A scripted audio host for tests: fixed device lists (names that cannot be read, duplicate
// names, listed apart as a real host lists them; formats nobody supports), streams whose buffers
// the test pumps by hand or by advancing a clock, and stream errors injected by the test. Callbacks
// run on the thread that pumps; destroying a stream waits for a pump in progress and then no
// callback runs.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/audio/host.hpp"

namespace platform::audio {

// One scripted device.
struct FakeDeviceSpec {
    std::optional<std::string> name;          // none: reading the name fails
    std::optional<DeviceConfig> input;        // none: "Device does not support input"
    std::optional<DeviceConfig> output;       // none: "Device does not support output"
    std::optional<std::string> config_error;  // every config query fails with this
    std::optional<std::string> build_error;   // building a stream fails with this
    std::optional<std::string> play_error;    // starting a stream fails with this
    // The system's own unique key (a server's device name). A default spec with a key is the
    // listed device of that key; one without is the first listed device of its name.
    std::optional<std::string> key;
};

enum class FakeStreamKind { Input, Output, Loopback };

// The test's handle on a stream that a FakeHost opened.
class FakeStream {
  public:
    FakeStreamKind kind() const { return kind_; }
    const StreamConfig& config() const { return config_; }
    const std::string& device_name() const { return device_name_; }
    bool playing() const;
    // True once the owner destroyed the stream.
    bool dropped() const;

    // Hands one captured buffer (interleaved, in the stream's format) to the data callback.
    // False, with no call, unless the stream is playing and not dropped.
    bool pump_input_bytes(const void* data, std::size_t samples);
    template <typename T>
    bool pump_input(std::span<const T> samples) {
        return pump_input_bytes(samples.data(), samples.size());
    }
    // Lets the data callback fill one playback buffer.
    bool pump_output_bytes(void* data, std::size_t samples);
    template <typename T>
    bool pump_output(std::span<T> samples) {
        return pump_output_bytes(samples.data(), samples.size());
    }
    // Passes an error to the error callback (also while paused); false once dropped.
    bool inject_error(const std::string& message);

    // Clock-driven pumping: lets `elapsed` of device time pass and pumps every whole buffer
    // (of `buffer_frames`, else 10 ms) that falls due. Input buffers are filled by the
    // script (zeros without one); output buffers are appended to the captured output.
    // Returns the number of buffers pumped.
    std::size_t advance(std::chrono::nanoseconds elapsed);
    // Fills one input buffer of `samples` samples in the stream's format (bytes given).
    using InputScript = std::function<void(void* data, std::size_t samples)>;
    void set_input_script(InputScript script);
    // What output buffers produced during advance(), in the stream's format.
    std::vector<std::byte> captured_output() const;
    template <typename T>
    std::vector<T> captured_output_as() const {
        auto bytes = captured_output();
        std::vector<T> values(bytes.size() / sizeof(T));
        if (!values.empty()) {  // an empty vector's data may be null
            std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
        }
        return values;
    }

    FakeStream(FakeStreamKind kind, StreamConfig config, std::string device_name,
               InputCallback input, OutputCallback output, ErrorCallback error);

  private:
    friend class FakeStreamOwner;
    void drop();
    std::uint32_t buffer_frames() const;

    const FakeStreamKind kind_;
    const StreamConfig config_;
    const std::string device_name_;
    mutable std::mutex mutex_;  // held while a callback runs
    InputCallback input_;
    OutputCallback output_;
    ErrorCallback error_;
    InputScript script_;
    std::vector<std::byte> captured_;
    bool playing_ = false;
    bool dropped_ = false;
    std::uint64_t pending_frame_ns_ = 0;  // device time due, in frames x nanoseconds
};

class FakeHost : public Host {
  public:
    FakeHost(std::vector<FakeDeviceSpec> inputs, std::vector<FakeDeviceSpec> outputs);

    void set_default_input(std::optional<FakeDeviceSpec> device);
    void set_default_output(std::optional<FakeDeviceSpec> device);
    void set_inputs(std::vector<FakeDeviceSpec> inputs);
    void set_outputs(std::vector<FakeDeviceSpec> outputs);
    // While set, listing devices fails with this text.
    void fail_enumeration(std::optional<std::string> error);
    // Calls of input_devices() and output_devices() so far.
    int input_enumerations() const;
    int output_enumerations() const;
    // Every stream opened so far, oldest first (dropped ones included).
    std::vector<std::shared_ptr<FakeStream>> streams() const;

    std::unique_ptr<Device> default_input_device() override;
    std::unique_ptr<Device> default_output_device() override;
    Result<DeviceList> input_devices() override;
    Result<DeviceList> output_devices() override;

    struct Streams;

  private:
    std::unique_ptr<Device> make_device(const FakeDeviceSpec& spec) const;

    mutable std::mutex mutex_;
    std::shared_ptr<Streams> streams_;
    std::vector<FakeDeviceSpec> inputs_;
    std::vector<FakeDeviceSpec> outputs_;
    std::optional<FakeDeviceSpec> default_input_;
    std::optional<FakeDeviceSpec> default_output_;
    std::optional<std::string> enumeration_error_;
    int input_enumerations_ = 0;
    int output_enumerations_ = 0;
};

}  // namespace platform::audio
