/*
 * Passes blocks through a noise suppressor working at 16-bit sample scale and records its speech
 * probability. Without a suppressor the samples and the probability stay untouched.
 */
#include <algorithm>

#include "audio/processor/stages.hpp"
#include "lib/log.hpp"
#include "processor/dsp.hpp"

namespace audio::processor {

namespace {
constexpr float kPcmScale = 32767.0f;
}

DenoiseStage::DenoiseStage(DenoiserFactory factory) : factory_(std::move(factory)) {
    reset();
}

void DenoiseStage::reset() {
    // The old denoiser is released before the factory makes its successor. One silent frame is
    // then run through it, so real sound is not the first thing it processes.
    denoiser_.reset();
    denoiser_ = factory_ ? factory_() : nullptr;
    if (!denoiser_) {
        logger("audio::processor").error("Noise suppressor unavailable; frames pass unchanged");
    }
    output_.fill(0.0f);
    if (denoiser_) {
        const std::array<float, kDenoiserFrame> silence{};
        denoiser_->process(silence, output_);
    }
}

void DenoiseStage::process(std::span<float> samples, ProcessContext& context) {
    if (!denoiser_) {
        return;
    }
    std::array<float, kDenoiserFrame> input{};
    // A shorter block is padded with zeros; samples beyond one denoiser frame are left as they
    // are.
    const std::size_t count = std::min(samples.size(), kDenoiserFrame);
    for (std::size_t i = 0; i < count; ++i) {
        input[i] = samples[i] * kPcmScale;
    }
    const float probability = denoiser_->process(input, output_);
    for (std::size_t i = 0; i < count; ++i) {
        samples[i] = clip_sample(output_[i] / kPcmScale, 1.0f);
    }
    context.vad_prob = sane_setting(probability, 0.0f, 1.0f, 0.0f);
}

}  // namespace audio::processor
