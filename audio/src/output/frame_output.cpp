#include "output/frame_output.hpp"

namespace audio::output {

FrameOutput::FrameOutput(std::uint32_t) {}

void FrameOutput::push(std::span<const float> samples, RingProducer& ring) {
    for (float sample : samples) {
        if (!ring.push(sample)) {
            return;
        }
    }
}

void FrameOutput::write(std::span<const float> frame, RingProducer& ring) {
    push(frame, ring);
}

}  // namespace audio::output
