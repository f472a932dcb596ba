#pragma once

// Small helpers shared by the chain's stages.

#include <cmath>
#include <span>

namespace audio::processor {

inline constexpr float kUnitGainTolerance = 1.1920929e-7f;

inline float block_rms(std::span<const float> samples) {
    if (samples.empty()) {
        return 0.0f;
    }
    float sum = 0.0f;
    for (float x : samples) {
        sum += x * x;
    }
    return std::sqrt(sum / static_cast<float>(samples.size()));
}

inline bool is_unit_gain(float gain) {
    return std::fabs(gain - 1.0f) <= kUnitGainTolerance;
}

// Multiplies by a fixed gain; a unit gain leaves the samples bit-identical.
inline void apply_gain(std::span<float> samples, float gain) {
    if (is_unit_gain(gain)) {
        return;
    }
    for (float& x : samples) {
        x *= gain;
    }
}

// Multiplies sample i by from + (to - from) * i / n.
inline void apply_ramp(std::span<float> samples, float from, float to) {
    const float n = static_cast<float>(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] *= from + (to - from) * static_cast<float>(i) / n;
    }
}

// A setting read from a shared value: non-finite becomes the fallback, then the range applies.
inline float sane_setting(float value, float low, float high, float fallback) {
    if (!std::isfinite(value)) {
        return fallback;
    }
    return value < low ? low : (value > high ? high : value);
}

// Limits a sample to -limit..limit; NaN becomes 0.
inline float clip_sample(float x, float limit) {
    if (std::isnan(x)) {
        return 0.0f;
    }
    return x < -limit ? -limit : (x > limit ? limit : x);
}

}  // namespace audio::processor
