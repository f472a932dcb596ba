/*
 * Simulates an audio host in memory: devices are built from specs, and their streams have no
 * thread or hardware behind them, so callbacks run on whichever thread pumps the stream, advances
 * its time or injects an error. Opening a stream yields an owner object for the client and records
 * the underlying FakeStream in a list shared by the host and its devices, where it stays reachable
 * after the owner is gone. A stream delivers data between play and pause, and destroying the owner
 * ends it for good. The host's mutex guards its device lists and defaults; each stream has its own
 * mutex, held while its callbacks run.
 */
#include "platform/audio/fake_host.hpp"

#include "platform/audio/device_names.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace platform::audio {

// Shared by pointer between the host and its devices, so a device that outlives the host can still
// open and record streams. It has its own mutex because devices cannot reach the host's.
struct FakeHost::Streams {
    std::mutex mutex;
    std::vector<std::shared_ptr<FakeStream>> opened;
};

namespace {

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;

}  // namespace

// The owner's side of a fake stream.
class FakeStreamOwner : public Stream {
  public:
    explicit FakeStreamOwner(std::shared_ptr<FakeStream> stream) : stream_(std::move(stream)) {}
    // Dropping, not deletion, ends the stream: the shared list still holds the FakeStream, so its
    // state and captured output can be read afterwards.
    ~FakeStreamOwner() override { stream_->drop(); }

    Result<void> play() override {
        std::lock_guard lock(stream_->mutex_);
        stream_->playing_ = true;
        return {};
    }
    Result<void> pause() override {
        std::lock_guard lock(stream_->mutex_);
        stream_->playing_ = false;
        return {};
    }

  private:
    std::shared_ptr<FakeStream> stream_;
};

namespace {

class FakeDevice : public Device {
  public:
    FakeDevice(FakeDeviceSpec spec, std::shared_ptr<FakeHost::Streams> streams)
        : spec_(std::move(spec)), streams_(std::move(streams)) {}

    // A nameless spec yields an error here, while the stream it opens carries an empty device
    // name.
    Result<std::string> name() const override {
        if (!spec_.name) {
            return fail("The device name could not be read");
        }
        return *spec_.name;
    }

    Result<DeviceConfig> default_input_config() const override {
        // A configured error wins over the direction check, so it is reported even for a device
        // without input.
        if (spec_.config_error) {
            return fail(*spec_.config_error);
        }
        if (!spec_.input) {
            return fail("Device does not support input");
        }
        return *spec_.input;
    }

    Result<DeviceConfig> default_output_config() const override {
        if (spec_.config_error) {
            return fail(*spec_.config_error);
        }
        if (!spec_.output) {
            return fail("Device does not support output");
        }
        return *spec_.output;
    }

    Result<std::unique_ptr<Stream>> build_input_stream(const StreamConfig& config,
                                                       InputCallback data,
                                                       ErrorCallback error) override {
        // Checked before anything is opened, so a failed build leaves no entry in the shared list.
        if (spec_.build_error) {
            return fail(*spec_.build_error);
        }
        // An output device records what it plays.
        FakeStreamKind kind = spec_.input ? FakeStreamKind::Input : FakeStreamKind::Loopback;
        // With neither direction there is nothing to record, although `kind` already says
        // Loopback. A spec with both directions opens as Input.
        if (!spec_.input && !spec_.output) {
            return fail("Device does not support input");
        }
        return open(kind, config, std::move(data), nullptr, std::move(error));
    }

    Result<std::unique_ptr<Stream>> build_output_stream(const StreamConfig& config,
                                                        OutputCallback data,
                                                        ErrorCallback error) override {
        if (spec_.build_error) {
            return fail(*spec_.build_error);
        }
        if (!spec_.output) {
            return fail("Device does not support output");
        }
        return open(FakeStreamKind::Output, config, nullptr, std::move(data), std::move(error));
    }

  private:
    Result<std::unique_ptr<Stream>> open(FakeStreamKind kind, const StreamConfig& config,
                                         InputCallback input, OutputCallback output,
                                         ErrorCallback error) {
        auto stream =
            std::make_shared<FakeStream>(kind, config, spec_.name.value_or(""), std::move(input),
                                         std::move(output), std::move(error));
        {
            std::lock_guard lock(streams_->mutex);
            // Recorded before the play error is looked at, so a stream that will refuse to start
            // still shows up among the opened ones.
            streams_->opened.push_back(stream);
        }
        std::unique_ptr<Stream> owner = std::make_unique<FakeStreamOwner>(stream);
        if (spec_.play_error) {
            return std::unique_ptr<Stream>(
                std::make_unique<FailingPlay>(std::move(owner), *spec_.play_error));
        }
        return owner;
    }

    // A stream whose start fails.
    class FailingPlay : public Stream {
      public:
        // Wraps the real owner, so destroying this object still drops the stream; play never
        // reaches the owner, so the stream is not set playing.
        FailingPlay(std::unique_ptr<Stream> inner, std::string error)
            : inner_(std::move(inner)), error_(std::move(error)) {}
        Result<void> play() override { return fail(error_); }
        Result<void> pause() override { return inner_->pause(); }

      private:
        std::unique_ptr<Stream> inner_;
        std::string error_;
    };

    FakeDeviceSpec spec_;
    std::shared_ptr<FakeHost::Streams> streams_;
};

}  // namespace

FakeStream::FakeStream(FakeStreamKind kind, StreamConfig config, std::string device_name,
                       InputCallback input, OutputCallback output, ErrorCallback error)
    : kind_(kind),
      config_(config),
      device_name_(std::move(device_name)),
      input_(std::move(input)),
      output_(std::move(output)),
      error_(std::move(error)) {}

bool FakeStream::playing() const {
    std::lock_guard lock(mutex_);
    return playing_ && !dropped_;
}

bool FakeStream::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

void FakeStream::drop() {
    // Declared outside the locked block so that they are destroyed after the mutex is released.
    // Destructors of captured objects may then call back into this stream, which they could not do
    // with the lock held.
    InputCallback input;
    OutputCallback output;
    ErrorCallback error;
    {
        // Waits for a pump in progress; afterwards no callback can start.
        std::lock_guard lock(mutex_);
        dropped_ = true;
        playing_ = false;
        input = std::move(input_);
        output = std::move(output_);
        error = std::move(error_);
    }
    // The callbacks and what they hold are released here, as a device stream's thread would.
}

// `samples` counts single values over all channels, and `data` must already be in the stream's
// format. The callback runs under the mutex, so it must not call methods that lock it or destroy
// the stream's owner. The input script is not consulted.
bool FakeStream::pump_input_bytes(const void* data, std::size_t samples) {
    std::lock_guard lock(mutex_);
    if (dropped_ || !playing_ || !input_) {
        return false;
    }
    input_(InputData(config_.format, data, samples));
    return true;
}

// What the callback writes goes to the caller's buffer alone; it is not added to the captured
// output.
bool FakeStream::pump_output_bytes(void* data, std::size_t samples) {
    std::lock_guard lock(mutex_);
    if (dropped_ || !playing_ || !output_) {
        return false;
    }
    OutputData buffer(config_.format, data, samples);
    output_(buffer);
    return true;
}

// Works on a paused stream too. True means the stream was not dropped, even when it has no error
// callback.
bool FakeStream::inject_error(const std::string& message) {
    std::lock_guard lock(mutex_);
    if (dropped_) {
        return false;
    }
    if (error_) {
        error_(StreamError{message});
    }
    return true;
}

void FakeStream::set_input_script(InputScript script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
}

std::vector<std::byte> FakeStream::captured_output() const {
    std::lock_guard lock(mutex_);
    return captured_;
}

std::uint32_t FakeStream::buffer_frames() const {
    if (config_.buffer_frames && *config_.buffer_frames > 0) {
        return *config_.buffer_frames;
    }
    // Without a usable size a buffer lasts 10 ms: 480 frames at 48000 Hz. The floor of 1 keeps the
    // amount due in advance() above zero, without which its loop would not end.
    return std::max<std::uint32_t>(config_.sample_rate / 100, 1);
}

// Returns how many whole buffers were delivered.
std::size_t FakeStream::advance(std::chrono::nanoseconds elapsed) {
    std::size_t samples = std::size_t{buffer_frames()} * config_.channels;
    std::size_t bytes = samples * sample_bytes(config_.format);
    std::uint64_t due = std::uint64_t{buffer_frames()} * kNanosPerSecond;
    std::vector<std::byte> buffer(bytes);
    std::size_t pumped = 0;
    {
        std::lock_guard lock(mutex_);
        if (dropped_ || !playing_) {
            return 0;
        }
        // Time is kept as nanoseconds times sample rate, so nothing is lost to rounding. At 48000
        // Hz with 480 frames, a buffer is due at 480e9; 25 ms adds 1200e9, which delivers two
        // buffers and leaves 240e9, or 5 ms, for the next call. Time that passes while paused is
        // not counted.
        pending_frame_ns_ += static_cast<std::uint64_t>(elapsed.count()) * config_.sample_rate;
    }
    while (true) {
        // Locked anew for each buffer, so another thread can pause or drop the stream between two
        // of them. After a pause the undelivered time stays pending.
        std::lock_guard lock(mutex_);
        if (dropped_ || !playing_ || pending_frame_ns_ < due) {
            break;
        }
        pending_frame_ns_ -= due;
        // The buffer is reused, so clearing it keeps samples of the previous round out of one that
        // the callback or script fills only partly.
        std::fill(buffer.begin(), buffer.end(), std::byte{0});
        if (kind_ == FakeStreamKind::Output) {
            if (config_.format == SampleFormat::U16) {
                // Unsigned silence is the middle of the range.
                for (std::size_t i = 0; i < samples; ++i) {
                    std::uint16_t mid = 32768;
                    std::memcpy(buffer.data() + i * 2, &mid, 2);
                }
            }
            OutputData out(config_.format, buffer.data(), samples);
            if (output_) {
                output_(out);
            }
            // Captured after the callback has written; without a callback, silence is captured.
            captured_.insert(captured_.end(), buffer.begin(), buffer.end());
        } else {
            if (script_) {
                // The script writes the samples first, so the input callback sees them; without a
                // script it gets zero bytes.
                script_(buffer.data(), samples);
            }
            if (input_) {
                input_(InputData(config_.format, buffer.data(), samples));
            }
        }
        ++pumped;
    }
    return pumped;
}

FakeHost::FakeHost(std::vector<FakeDeviceSpec> inputs, std::vector<FakeDeviceSpec> outputs)
    : streams_(std::make_shared<Streams>()),
      inputs_(std::move(inputs)),
      outputs_(std::move(outputs)) {}

void FakeHost::set_default_input(std::optional<FakeDeviceSpec> device) {
    std::lock_guard lock(mutex_);
    default_input_ = std::move(device);
}

void FakeHost::set_default_output(std::optional<FakeDeviceSpec> device) {
    std::lock_guard lock(mutex_);
    default_output_ = std::move(device);
}

void FakeHost::set_inputs(std::vector<FakeDeviceSpec> inputs) {
    std::lock_guard lock(mutex_);
    inputs_ = std::move(inputs);
}

void FakeHost::set_outputs(std::vector<FakeDeviceSpec> outputs) {
    std::lock_guard lock(mutex_);
    outputs_ = std::move(outputs);
}

// Affects both directions until cleared with nullopt; the default devices can still be obtained.
void FakeHost::fail_enumeration(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    enumeration_error_ = std::move(error);
}

int FakeHost::input_enumerations() const {
    std::lock_guard lock(mutex_);
    return input_enumerations_;
}

int FakeHost::output_enumerations() const {
    std::lock_guard lock(mutex_);
    return output_enumerations_;
}

// A copy, in opening order and with dropped streams included, so the caller can pump them without
// holding the list's lock.
std::vector<std::shared_ptr<FakeStream>> FakeHost::streams() const {
    std::lock_guard lock(streams_->mutex);
    return streams_->opened;
}

// Takes no lock, since its callers already hold the host's mutex. The device gets its own copy of
// the spec, so later changes to the lists do not reach it.
std::unique_ptr<Device> FakeHost::make_device(const FakeDeviceSpec& spec) const {
    return std::make_unique<FakeDevice>(spec, streams_);
}

namespace {

// The specs with the names they are listed under, as a real host names them.
std::vector<FakeDeviceSpec> listed(const std::vector<FakeDeviceSpec>& specs) {
    std::vector<std::optional<std::string>> names;
    for (const auto& spec : specs) {
        names.push_back(spec.name);
    }
    // Two specs called "Mic" become "Mic" and "Mic (2)" in list order; nameless ones stay
    // nameless.
    names = distinct_device_names(names);
    std::vector<FakeDeviceSpec> named = specs;
    for (std::size_t i = 0; i < named.size(); ++i) {
        named[i].name = names[i];
    }
    return named;
}

// The listed device that the default spec stands for (by key when it has one, else the
// first of its name), or the spec itself when it is not listed.
FakeDeviceSpec resolve_default(const FakeDeviceSpec& chosen,
                               const std::vector<FakeDeviceSpec>& specs) {
    const auto named = listed(specs);
    for (std::size_t i = 0; i < specs.size(); ++i) {
        // Compared with the names before suffixing, as the default spec carries those too, while
        // the suffixed entry is returned. A key that matches the second "Mic" thus gives "Mic
        // (2)". With neither key nor name nothing matches.
        const bool same =
            chosen.key ? specs[i].key == chosen.key : chosen.name && specs[i].name == chosen.name;
        if (same) {
            return named[i];
        }
    }
    return chosen;
}

}  // namespace

std::unique_ptr<Device> FakeHost::default_input_device() {
    std::lock_guard lock(mutex_);
    // The default is resolved on each call, so it follows later changes to the input list. Null
    // means that no default is set.
    return default_input_ ? make_device(resolve_default(*default_input_, inputs_)) : nullptr;
}

std::unique_ptr<Device> FakeHost::default_output_device() {
    std::lock_guard lock(mutex_);
    return default_output_ ? make_device(resolve_default(*default_output_, outputs_)) : nullptr;
}

Result<DeviceList> FakeHost::input_devices() {
    std::lock_guard lock(mutex_);
    // Counted before the error check, so failed attempts are included.
    ++input_enumerations_;
    if (enumeration_error_) {
        return fail(*enumeration_error_);
    }
    DeviceList devices;
    for (const auto& spec : listed(inputs_)) {
        devices.push_back(make_device(spec));
    }
    return devices;
}

Result<DeviceList> FakeHost::output_devices() {
    std::lock_guard lock(mutex_);
    ++output_enumerations_;
    if (enumeration_error_) {
        return fail(*enumeration_error_);
    }
    DeviceList devices;
    for (const auto& spec : listed(outputs_)) {
        devices.push_back(make_device(spec));
    }
    return devices;
}

}  // namespace platform::audio
