#pragma once

// Turns microphone samples at the device rate into 480-sample frames at 48 kHz: straight
// through at 48 kHz, else through the sinc converter in fixed input chunks of 10 ms.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "audio/channels.hpp"
#include "audio/resampler.hpp"
#include "platform/result.hpp"

namespace audio::input {

class InputConverter {
  public:
    static constexpr std::size_t kReadBuffer = 4096;

    // Without a converter when the rate is 48000. Logs the converter's set-up, or "Failed to
    // create input resampler: {}" when one is needed and cannot be made.
    static platform::Result<InputConverter> create(std::uint32_t device_rate);

    bool resampling() const { return resampler_.has_value(); }
    // At most this many samples are read from the ring per pass.
    std::size_t read_limit() const;

    // Takes samples read from the ring; with resampling converts every whole chunk held.
    // Non-finite samples become 0 here, before the converter's memory sees them.
    void add(std::span<const float> samples);
    // The next whole 48 kHz frame, if one is ready; output is never padded.
    std::optional<VoiceFrame> next_frame();
    // Samples taken but not yet in a frame, counted at 48 kHz.
    std::size_t held_samples() const;

  private:
    InputConverter(std::optional<Resampler> resampler, std::uint32_t device_rate);
    void convert_chunks();

    std::optional<Resampler> resampler_;
    std::vector<float> pending_;  // device-rate samples waiting for a whole chunk
    std::vector<float> output_;   // the converter's output buffer
    std::vector<float> frames_;   // 48 kHz samples not yet cut into frames
    std::uint32_t device_rate_ = 48000;
};

}  // namespace audio::input
