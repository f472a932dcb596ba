/*
 * Computes ring sizes and applies the two gain stages, ducking and then volume, to interleaved
 * samples. DuckingGain keeps its envelope and gain between calls, so frames must pass through one
 * instance in playing order.
 */
#include "stream/output_gain.hpp"

#include <algorithm>
#include <cmath>

namespace audio::stream {

namespace {
constexpr float kUnityEpsilon = 1.1920929e-7f;
constexpr float kOutputLimit = 0.99f;
}  // namespace

std::size_t stream_ring_capacity(unsigned device_rate) {
    // A 44100 Hz device gives 8820 and is raised to 9600; 96000 Hz gives 19200.
    return std::max<std::size_t>(device_rate / 5, 9600);
}

std::size_t stream_fill_target(std::size_t ring_capacity) {
    // Multiplying first keeps the integer division exact enough: 9600 gives 8160, whereas 85 / 100
    // alone would be 0.
    return ring_capacity * 85 / 100;
}

float clamp_stream_volume(float volume) {
    // std::clamp would let NaN through, since its comparisons with NaN are false.
    if (std::isnan(volume)) {
        return 0.0f;
    }
    return std::clamp(volume, 0.0f, 2.0f);
}

void DuckingGain::apply(float voice_level, std::span<float> samples) {
    if (voice_level > envelope_) {
        envelope_ = 0.7f * voice_level + 0.3f * envelope_;
    } else {
        envelope_ = 0.1f * voice_level + 0.9f * envelope_;
    }
    // An envelope of 0.01 gives 0.005 / 0.01 = 0.5; from 0.02 upwards the floor of 0.25 holds.
    const float target =
        envelope_ > kThreshold ? std::min(1.0f, std::max(kFloor, kThreshold / envelope_)) : 1.0f;
    for (float& sample : samples) {
        if (gain_ < target) {
            // min and max stop the last step at the target, so the gain settles instead of
            // swinging around it. Going from 1 to 0.25 takes 180 values.
            gain_ = std::min(target, gain_ + kStep);
        } else if (gain_ > target) {
            gain_ = std::max(target, gain_ - kStep);
        }
        sample *= gain_;
    }
}

void append_with_volume(std::span<const float> interleaved, float volume, std::vector<float>& left,
                        std::vector<float>& right) {
    // At unity the samples pass through unchanged, without the limit either.
    const bool scale = std::fabs(volume - 1.0f) > kUnityEpsilon;
    for (std::size_t i = 0; i + 1 < interleaved.size(); i += 2) {
        float l = interleaved[i];
        float r = interleaved[i + 1];
        if (scale) {
            l = std::clamp(l * volume, -kOutputLimit, kOutputLimit);
            r = std::clamp(r * volume, -kOutputLimit, kOutputLimit);
        }
        left.push_back(l);
        right.push_back(r);
    }
}

}  // namespace audio::stream
