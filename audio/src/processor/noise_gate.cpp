/*
 * Mutes the signal while its level is low and fades it in and out. Each block yields one smoothed
 * level, which is compared with an opening and a closing threshold while a state machine steps
 * through the samples. The state, envelope, fade position and hold count carry over between
 * blocks, so blocks must arrive in order.
 */
#include "audio/processor/stages.hpp"
#include "processor/dsp.hpp"

namespace audio::processor {

namespace {

// Smoothstep of the fade position.
float fade_gain(std::uint32_t steps) {
    const float f = static_cast<float>(steps) / static_cast<float>(NoiseGate::kFadeSteps);
    return f * f * (3.0f - 2.0f * f);
}

}  // namespace

NoiseGate::NoiseGate(SharedF32 threshold) : threshold_(std::move(threshold)) {}

void NoiseGate::reset() {
    state_ = State::Closed;
    envelope_ = 0.0f;
    fade_ = 0;
    hold_ = 0;
}

void NoiseGate::process(std::span<float> samples, ProcessContext& context) {
    // A broken threshold keeps the gate shut rather than letting noise through.
    const float open = sane_setting(threshold_->load(std::memory_order_relaxed), kMinGateThreshold,
                                    kMaxGateThreshold, kMaxGateThreshold);
    const float close = kCloseRatio * open;

    const float rms = block_rms(samples);
    // Rises fast and falls slowly: from 0, an RMS of 0.1 lifts the envelope to 0.08 in one block,
    // while silence after 0.1 lowers it only to 0.095.
    envelope_ = rms > envelope_ ? 0.2f * envelope_ + 0.8f * rms : 0.95f * envelope_ + 0.05f * rms;
    const float e = envelope_;

    for (float& x : samples) {
        switch (state_) {
            case State::Closed:
                x = 0.0f;
                if (e >= open) {
                    state_ = State::Opening;
                }
                break;
            case State::Opening:
                // Both fades move the same counter, so turning back halfway continues from the
                // current gain without a click.
                fade_ = fade_ + 1 > kFadeSteps ? kFadeSteps : fade_ + 1;
                x *= fade_gain(fade_);
                if (fade_ == kFadeSteps) {
                    state_ = State::Open;
                } else if (e < close) {
                    state_ = State::Closing;
                }
                break;
            case State::Open:
                if (e < close) {
                    state_ = State::Holding;
                    hold_ = kHoldSamples;
                }
                break;
            case State::Holding:
                if (e >= close) {
                    state_ = State::Open;
                    hold_ = 0;
                } else if (hold_ == 0) {
                    state_ = State::Closing;
                } else {
                    // Samples pass unchanged while this counts down, which bridges short pauses.
                    --hold_;
                }
                break;
            case State::Closing:
                fade_ = fade_ == 0 ? 0 : fade_ - 1;
                x *= fade_gain(fade_);
                if (fade_ == 0) {
                    state_ = State::Closed;
                } else if (e >= open) {
                    state_ = State::Opening;
                }
                break;
        }
    }
    // Taken after the last sample; Closing already counts as shut although its fade-out may still
    // be audible.
    context.gate_open =
        state_ == State::Opening || state_ == State::Open || state_ == State::Holding;
}

}  // namespace audio::processor
