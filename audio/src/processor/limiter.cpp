/*
 * Keeps samples within the ceiling by lowering a gain that carries over between blocks. It first
 * scans the whole block for its peak, so the gain can come down ahead of the loud part.
 */
#include <cmath>

#include "audio/processor/stages.hpp"
#include "processor/dsp.hpp"

namespace audio::processor {

void Limiter::process(std::span<float> samples, ProcessContext& /*context*/) {
    float peak = 0.0f;
    std::size_t first_over = samples.size();
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const float a = std::fabs(samples[i]);
        peak = a > peak ? a : peak;
        if (a > kCeiling && first_over == samples.size()) {
            first_over = i;
        }
    }
    const float target = peak > kCeiling ? kCeiling / peak : 1.0f;
    if (!std::isfinite(gain_) || gain_ < 0.0f) {
        gain_ = 1.0f;
    }
    float g = gain_;
    std::size_t start = 0;
    if (g > target) {
        if (first_over > 0 && first_over < samples.size()) {
            // Look-ahead: reach the target gain by the first sample that needs it.
            const float k = static_cast<float>(first_over);
            for (std::size_t i = 0; i < first_over; ++i) {
                // From gain 1 to 0.5 with the first loud sample at index 4, the factors are 0.875,
                // 0.75, 0.625 and 0.5.
                const float ramp = g + (target - g) * static_cast<float>(i + 1) / k;
                samples[i] = clip_sample(samples[i] * ramp, kCeiling);
            }
            start = first_over;
        }
        g = target;
    }
    // From here the gain follows each sample with separate attack and release speeds; the clip
    // catches what a gain still on its way down lets through.
    for (std::size_t i = start; i < samples.size(); ++i) {
        const float a = std::fabs(samples[i]);
        const float wanted = a > kCeiling ? kCeiling / a : 1.0f;
        g += (wanted - g) * (g > wanted ? kAttack : kRelease);
        samples[i] = clip_sample(samples[i] * g, kCeiling);
    }
    gain_ = g;
}

}  // namespace audio::processor
