#pragma once

// Voice playback on one output device: the device stream with the voice output callback and
// the output worker that fills its ring.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "audio/channels.hpp"
#include "audio/records.hpp"
#include "platform/audio/host.hpp"
#include "platform/result.hpp"

namespace audio::output {

// A running voice playback. Destroying it sets the stop flag, stops the device stream and
// then joins the worker.
class OutputPlayback {
  public:
    ~OutputPlayback();
    OutputPlayback(const OutputPlayback&) = delete;
    OutputPlayback& operator=(const OutputPlayback&) = delete;

    std::uint32_t sample_rate() const { return sample_rate_; }
    std::uint16_t channels() const { return channels_; }
    platform::audio::SampleFormat sample_format() const { return format_; }
    std::uint64_t ring_capacity() const { return ring_capacity_; }

  private:
    friend struct PlaybackStarter;
    OutputPlayback() = default;

    std::unique_ptr<platform::audio::Device> device_;
    std::unique_ptr<platform::audio::Stream> stream_;
    std::jthread worker_;
    std::uint32_t sample_rate_ = 0;
    std::uint16_t channels_ = 0;
    platform::audio::SampleFormat format_ = platform::audio::SampleFormat::F32;
    std::uint64_t ring_capacity_ = 0;
    SharedFlag stop_ = make_flag(false);
};

// What start_output takes from the engine.
struct OutputRequest {
    std::optional<std::string> device_name;         // none: the system default device
    std::shared_ptr<DecodedFrameReceiver> decoded;  // shared with later playbacks
    std::optional<SoundReceiver> sounds;            // taken; none: no notifications
    std::shared_ptr<PeerVolumeTable> volumes;
    std::shared_ptr<AudioStats> stats;
    float output_volume = 1.0f;                   // the engine's start-time volume
    bool deafened = false;                        // carried over on a device change
    std::shared_ptr<platform::audio::Host> host;  // null: the process's host
    SharedFlag stream_failed;  // set when the device stream reports an error; may be null
};

// The engine's handles on the playback's volume and deafen state; start_output replaces
// them with the new playback's values (the request's volume and deafen state) before it
// opens the stream, so they stay replaced even when opening fails.
struct OutputControls {
    SharedF32 output_volume;
    SharedFlag deafened;
};

// Ring capacity for a device rate: 200 ms, never below 9600 samples.
std::uint64_t output_ring_capacity(std::uint32_t sample_rate);

// Opens playback; the error texts are meant for the user.
platform::Result<std::unique_ptr<OutputPlayback>> start_output(OutputRequest request,
                                                               OutputControls& controls);

}  // namespace audio::output
