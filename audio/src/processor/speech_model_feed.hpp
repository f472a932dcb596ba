#pragma once

// Our speech model on the microphone's unprocessed sound, 10 ms frames at 48 kHz: a 7 kHz
// low-pass and every third sample make its 16 kHz frames; between model frames the last
// result stands.

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "audio/processor/vad.hpp"

namespace audio::processor {

class SpeechModelFeed {
  public:
    explicit SpeechModelFeed(std::unique_ptr<VadModel> model);

    // Samples in -1..1; returns the model's latest probability (0 before its first frame).
    float next(std::span<const float> frame);

  private:
    std::unique_ptr<VadModel> model_;
    std::vector<float> buffer_;
    float latest_ = 0.0f;
    float x1_ = 0.0f, x2_ = 0.0f, y1_ = 0.0f, y2_ = 0.0f;
};

}  // namespace audio::processor
