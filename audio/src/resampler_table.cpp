#include "resampler_table.hpp"

#include <cmath>
#include <numbers>

namespace audio {

namespace {

double sinc(double x) {
    if (std::abs(x) < 1e-12) {
        return 1.0;
    }
    return std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
}

// Four-term Blackman-Harris window over u in 0..1, squared.
double blackman_harris_squared(double u) {
    if (u < 0.0 || u > 1.0) {
        return 0.0;
    }
    const double a = 2.0 * std::numbers::pi * u;
    double w =
        0.35875 - 0.48829 * std::cos(a) + 0.14128 * std::cos(2.0 * a) - 0.01168 * std::cos(3.0 * a);
    return w * w;
}

}  // namespace

SincTable::SincTable(std::size_t length, std::size_t oversampling, double cutoff)
    : length_(length), oversampling_(oversampling), taps_((oversampling + 1) * length) {
    const double half = static_cast<double>(length) / 2.0;
    for (std::size_t p = 0; p <= oversampling; ++p) {
        const double fraction = static_cast<double>(p) / static_cast<double>(oversampling);
        double sum = 0.0;
        std::vector<double> phase(length);
        for (std::size_t k = 0; k < length; ++k) {
            // Distance from the output position to the input frame that tap k weighs.
            const double t = fraction + half - 1.0 - static_cast<double>(k);
            phase[k] = cutoff * sinc(cutoff * t) * blackman_harris_squared((t + half) / length);
            sum += phase[k];
        }
        // Unit gain at 0 Hz in every phase, so that the level does not wobble with phase.
        for (std::size_t k = 0; k < length; ++k) {
            taps_[p * length + k] = static_cast<float>(phase[k] / sum);
        }
    }
}

}  // namespace audio
