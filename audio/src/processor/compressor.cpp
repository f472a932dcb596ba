/*
 * Compresses loud passages with a soft knee. An envelope follows the signal sample by sample, but
 * the gain is set per block: the strongest reduction found, times the makeup gain, reached by a
 * ramp from the previous block's gain. While the gate is closed, envelope and gain stay frozen.
 */
#include <algorithm>
#include <cmath>

#include "audio/processor/stages.hpp"
#include "processor/dsp.hpp"

namespace audio::processor {

namespace {

// The settings with anything non-finite or meaningless replaced by the defaults.
CompressorParams sane_params(const CompressorParams& raw) {
    const CompressorParams defaults;
    CompressorParams p;
    p.threshold_db = std::isfinite(raw.threshold_db) ? raw.threshold_db : defaults.threshold_db;
    // A ratio below 1 would turn the slope positive and expand instead of compress.
    p.ratio = std::isfinite(raw.ratio) && raw.ratio >= 1.0f ? raw.ratio : defaults.ratio;
    p.knee_db = std::isfinite(raw.knee_db) && raw.knee_db >= 0.0f ? raw.knee_db : defaults.knee_db;
    p.makeup_db = std::isfinite(raw.makeup_db) ? raw.makeup_db : defaults.makeup_db;
    return p;
}

}  // namespace

Compressor::Compressor(std::shared_ptr<const CompressorParams> params)
    : params_(std::move(params)) {}

void Compressor::reset() {
    envelope_ = 0.0f;
    gain_ = 1.0f;
}

void Compressor::process(std::span<float> samples, ProcessContext& context) {
    if (!context.gate_open) {
        apply_gain(samples, gain_);
        return;
    }
    const CompressorParams p = sane_params(params_ ? *params_ : CompressorParams{});
    // Ratio 4 gives -0.75, so 8 dB over the threshold is cut by 6 dB, a gain of about 0.5.
    const float slope = 1.0f / p.ratio - 1.0f;
    const float makeup = std::pow(10.0f, p.makeup_db / 20.0f);
    const float knee = p.knee_db;
    float g_min = 1.0f;

    for (float x : samples) {
        const float a = std::fabs(x);
        const float c = a > envelope_ ? kAttack : kRelease;
        envelope_ = c * envelope_ + (1.0f - c) * a;
        // Near silence needs no reduction, and log10 of 0 would be minus infinity.
        if (envelope_ < 1e-6f) {
            continue;
        }
        const float over = 20.0f * std::log10(envelope_) - p.threshold_db;
        float reduction = 0.0f;
        if (knee < 0.01f) {
            if (over > 0.0f) {
                reduction = over * slope;
            }
        } else if (over > knee / 2.0f) {
            reduction = over * slope;
        } else if (over >= -knee / 2.0f) {
            // Joins both straight parts without a step: with a knee of 6 dB, over = -3 gives 0,
            // and over = 3 gives slope * 36 / 12, the same as over * slope.
            const float into = over + knee / 2.0f;
            reduction = slope * into * into / (2.0f * knee);
        }
        if (reduction < -0.01f) {
            const float g = std::pow(10.0f, reduction / 20.0f);
            if (!std::isnan(g)) {
                g_min = std::min(g_min, g);
            }
        }
    }
    const float target = makeup * g_min;
    apply_ramp(samples, gain_, target);
    gain_ = std::isfinite(target) ? target : 1.0f;
}

}  // namespace audio::processor
