#include "delay.hpp"

#include <cmath>

namespace voice_loop {

namespace {

std::vector<float> decimate(const std::vector<float>& x, std::size_t factor) {
    std::vector<float> out(x.size() / factor);
    for (std::size_t i = 0; i < out.size(); ++i) {
        float sum = 0.0f;
        for (std::size_t k = 0; k < factor; ++k) {
            sum += std::fabs(x[i * factor + k]);
        }
        out[i] = sum / static_cast<float>(factor);
    }
    return out;
}

// Normalised correlation of a against b shifted by lag, over the length of a.
double correlation(const std::vector<float>& a, const std::vector<float>& b, std::size_t lag) {
    double dot = 0.0, energy_a = 0.0, energy_b = 0.0;
    for (std::size_t i = 0; i + lag < b.size() && i < a.size(); ++i) {
        dot += static_cast<double>(a[i]) * b[i + lag];
        energy_a += static_cast<double>(a[i]) * a[i];
        energy_b += static_cast<double>(b[i + lag]) * b[i + lag];
    }
    return energy_a > 0 && energy_b > 0 ? dot / std::sqrt(energy_a * energy_b) : 0.0;
}

}  // namespace

std::optional<DelayMatch> match_delay(const std::vector<float>& input,
                                      const std::vector<float>& output, std::size_t max_lag) {
    constexpr std::size_t kFactor = 8;
    constexpr std::size_t kWindow = 2 * 48000;  // the first two seconds of the input
    std::vector<float> head(
        input.begin(),
        input.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(input.size(), kWindow)));
    std::vector<float> coarse_in = decimate(head, kFactor);
    std::vector<float> coarse_out = decimate(output, kFactor);
    double best = 0.0;
    std::optional<std::size_t> best_lag;
    for (std::size_t lag = 0; lag <= max_lag / kFactor; ++lag) {
        double c = correlation(coarse_in, coarse_out, lag);
        if (c > best) {
            best = c;
            best_lag = lag * kFactor;
        }
    }
    if (!best_lag) {
        return std::nullopt;
    }
    // Refine on the samples themselves.
    std::size_t from = *best_lag > 2 * kFactor ? *best_lag - 2 * kFactor : 0;
    double fine_best = -2.0;
    std::size_t fine_lag = *best_lag;
    for (std::size_t lag = from; lag <= *best_lag + 2 * kFactor; ++lag) {
        double c = correlation(head, output, lag);
        if (c > fine_best) {
            fine_best = c;
            fine_lag = lag;
        }
    }
    return DelayMatch{fine_lag, fine_best, best};
}

std::optional<std::size_t> measure_delay(const std::vector<float>& input,
                                         const std::vector<float>& output, std::size_t max_lag) {
    if (auto match = match_delay(input, output, max_lag)) {
        return match->lag;
    }
    return std::nullopt;
}

}  // namespace voice_loop
