/*
 * Steers the block's RMS towards a target by moving a gain part of the way each block and ramping
 * to it across the samples.
 */
#include <algorithm>

#include "audio/processor/stages.hpp"
#include "processor/dsp.hpp"

namespace audio::processor {

namespace {
constexpr float kDefaultTarget = 0.1f;
constexpr float kQuietRms = 0.001f;
}  // namespace

AutoGain::AutoGain(SharedF32 target) : target_(std::move(target)) {}

void AutoGain::process(std::span<float> samples, ProcessContext& context) {
    const float rms = block_rms(samples);
    // Closed gate, near silence or an unusable level: the gain is held, since chasing the target
    // here would pump up background noise.
    if (!context.gate_open || rms < kQuietRms || !std::isfinite(rms)) {
        apply_gain(samples, gain_);
        context.agc_gain = gain_;
        return;
    }
    const float target =
        sane_setting(target_ ? target_->load(std::memory_order_relaxed) : kDefaultTarget, 0.0f,
                     1.0f, kDefaultTarget);
    // A target of 0.1 at an RMS of 0.05 asks for gain 2, before the limits.
    const float desired = std::clamp(target / rms, kMinGain, kMaxGain);
    const float coefficient = gain_ <= desired ? kUp : kDown;
    const float next = gain_ + (desired - gain_) * coefficient;
    apply_ramp(samples, gain_, next);
    gain_ = next;
    context.agc_gain = next;
}

}  // namespace audio::processor
