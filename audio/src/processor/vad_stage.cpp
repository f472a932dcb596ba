/*
 * Decides whether the user is speaking and publishes it in a shared flag. Only frames with enough
 * voice probability and an open gate are filtered, decimated by three and given to the model. A
 * hangover then bridges gaps, and the flag is held for a minimum time before it drops.
 */
#include <algorithm>
#include <array>
#include <cmath>

#include "audio/processor/vad.hpp"

namespace audio::processor {

VadStage::VadStage(std::unique_ptr<VadModel> model, SharedFlag speaking_flag, Clock clock)
    : model_(std::move(model)),
      speaking_flag_(std::move(speaking_flag)),
      clock_(std::move(clock)),
      last_change_(clock_()) {
    buffer_.reserve(2 * kDecimatedBlock);
}

void VadStage::reset() {
    model_->reset();
    buffer_.clear();
    hangover_ = 0;
    speaking_ = false;
    // Drops the flag at once, without the minimum time process() observes.
    speaking_flag_->store(false);
}

bool VadStage::run_model() {
    bool voiced = false;
    std::size_t consumed = 0;
    while (buffer_.size() - consumed >= kDecimatedBlock) {
        std::array<float, kVadModelFrame> frame;
        for (std::size_t i = 0; i < kVadModelFrame; ++i) {
            // With 256 model samples the index reaches 765, so a block must hold at least 766.
            frame[i] = std::clamp(buffer_[consumed + 3 * i], -1.0f, 1.0f);
        }
        consumed += kDecimatedBlock;
        const float probability = model_->process(frame);
        // One voiced block is enough for the whole call.
        voiced = voiced || probability >= kVoicedThreshold;
    }
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed));
    return voiced;
}

void VadStage::process(std::span<float> samples, ProcessContext& context) {
    const bool active = context.vad_prob >= kActiveProbability && context.gate_open;
    bool positive = false;
    if (active) {
        for (float x : samples) {
            float y = b0_ * x + b1_ * x1_ + b2_ * x2_ - a1_ * y1_ - a2_ * y2_;
            if (!std::isfinite(y)) {
                y = 0.0f;  // keeps the filter memory sane whatever arrives
            }
            x2_ = x1_;
            x1_ = std::isfinite(x) ? x : 0.0f;
            y2_ = y1_;
            y1_ = y;
            buffer_.push_back(y);
        }
        // Too few samples for a new result, so the published answer stands in.
        positive = buffer_.size() < kDecimatedBlock ? speaking_flag_->load() : run_model();
    }

    context.speech_ended = false;
    if (positive) {
        hangover_ = kHangoverFrames;
        speaking_ = true;
    } else if (hangover_ > 0) {
        --hangover_;
        speaking_ = true;
    } else {
        // True for just the one frame in which the hangover has run out.
        context.speech_ended = speaking_;
        speaking_ = false;
    }

    if (speaking_) {
        if (!speaking_flag_->load()) {
            speaking_flag_->store(true);
            last_change_ = clock_();
        }
        context.speaking = true;
        context.speech_ended = false;
    } else {
        if (speaking_flag_->load()) {
            const auto now = clock_();
            // context.speaking falls at once, but the shared flag waits; later frames retry until
            // enough time has passed.
            if (now - last_change_ > kMinPublished) {
                speaking_flag_->store(false);
                last_change_ = now;
            }
        }
        context.speaking = false;
    }
}

}  // namespace audio::processor
