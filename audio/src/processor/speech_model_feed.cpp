/*
 * Filters incoming sound, collects it and runs the model whenever a full span is there. Filter
 * memory and leftover samples carry over between calls, so frames must be consecutive.
 */
#include "processor/speech_model_feed.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace audio::processor {

namespace {
// Second-order Butterworth low-pass at 7 kHz for 48 kHz, a0 = 1, as in the voice-activity stage.
constexpr float b0 = 0.12531781f, b1 = 0.25063562f, b2 = 0.12531781f;
constexpr float a1 = -0.77997059f, a2 = 0.28124186f;
constexpr std::size_t kDecimation = 3;
constexpr std::size_t kSpan = kDecimation * kVadModelFrame;
}  // namespace

SpeechModelFeed::SpeechModelFeed(std::unique_ptr<VadModel> model) : model_(std::move(model)) {
    buffer_.reserve(2 * kSpan);
}

float SpeechModelFeed::next(std::span<const float> frame) {
    for (float x : frame) {
        // The filter is recursive, so one NaN let in here would stay in its memory for good.
        x = std::isfinite(x) ? x : 0.0f;
        float y = b0 * x + b1 * x1_ + b2 * x2_ - a1 * y1_ - a2 * y2_;
        if (!std::isfinite(y)) {
            y = 0.0f;
        }
        x2_ = x1_;
        x1_ = x;
        y2_ = y1_;
        y1_ = y;
        buffer_.push_back(y);
    }
    std::size_t consumed = 0;
    // With 480-sample frames and a span of 768, the first call runs no model and the second runs
    // it once, leaving 192 samples.
    while (buffer_.size() - consumed >= kSpan) {
        std::array<float, kVadModelFrame> decimated;
        for (std::size_t i = 0; i < kVadModelFrame; ++i) {
            // The filter can overshoot its input range, hence the clamp.
            decimated[i] = std::clamp(buffer_[consumed + kDecimation * i], -1.0f, 1.0f);
        }
        consumed += kSpan;
        latest_ = model_->process(decimated);
    }
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed));
    return latest_;
}

}  // namespace audio::processor
