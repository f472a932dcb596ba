#pragma once

// The last step of the playback road: 48 kHz mixed frames into the device's ring, through a
// rate converter when the device runs at another rate.

#include <cstdint>
#include <span>

#include "audio/ring.hpp"

namespace audio::output {

class FrameOutput {
  public:
    explicit FrameOutput(std::uint32_t device_rate);

    // Pushes one mixed frame (converted when needed); when the ring is full the rest of the
    // frame or chunk is dropped.
    void write(std::span<const float> frame, RingProducer& ring);

  private:
    static void push(std::span<const float> samples, RingProducer& ring);
};

}  // namespace audio::output
