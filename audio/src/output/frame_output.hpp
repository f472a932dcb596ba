#pragma once

// The last step of the playback road: 48 kHz mixed frames into the device's ring, through a
// rate converter when the device runs at another rate.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "audio/resampler.hpp"
#include "audio/ring.hpp"

namespace audio::output {

class FrameOutput {
  public:
    // Without a converter at 48 kHz, or when one cannot be made (logged; samples then go to
    // the ring unconverted).
    explicit FrameOutput(std::uint32_t device_rate);

    bool converting() const { return converter_.has_value(); }
    // Pushes one mixed frame (converted when needed); when the ring is full the rest of the
    // frame or chunk is dropped.
    void write(std::span<const float> frame, RingProducer& ring);

  private:
    static void push(std::span<const float> samples, RingProducer& ring);
    void convert_chunk(RingProducer& ring);

    std::optional<Resampler> converter_;
    std::vector<float> queue_;  // 48 kHz samples waiting for the converter
    std::vector<float> input_;
    std::vector<float> output_;
};

}  // namespace audio::output
