#include "delay.hpp"

#include <algorithm>
#include <cmath>
#include <span>

namespace voice_loop {

namespace {

std::vector<float> decimate(std::span<const float> x, std::size_t factor) {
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
                                      const std::vector<float>& output, std::size_t min_lag,
                                      std::size_t max_lag) {
    constexpr std::size_t kFactor = 8;
    constexpr std::size_t kWindow = 2 * 48000;  // the first two seconds of the input
    // What a peak beats on either side, 2 ms of coarse lags: on the slope of a likeness just
    // outside the range, the lag at the range's edge is the best, and the slope's ripples make
    // maxima of a lag or two.
    constexpr std::size_t kReach = 2 * 48 / kFactor;
    if (min_lag >= max_lag || min_lag >= output.size()) {
        return std::nullopt;
    }
    std::vector<float> head(
        input.begin(),
        input.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(input.size(), kWindow)));
    // Coarse lag k is lag phase + k * kFactor, so that the grid meets min_lag; likeness[i] is
    // that of coarse lag reached + i.
    const std::size_t phase = min_lag % kFactor;
    const std::size_t low = min_lag / kFactor, high = (max_lag - phase) / kFactor;
    const std::size_t reached = low > kReach ? low - kReach : 0;
    const std::size_t begin = phase + reached * kFactor;
    const std::size_t end =
        std::min(output.size(), phase + (high + kReach) * kFactor + head.size());
    std::vector<float> coarse_in = decimate(head, kFactor);
    std::vector<float> coarse_out =
        decimate(std::span(output).subspan(begin, end - begin), kFactor);
    std::vector<double> likeness;
    for (std::size_t i = 0; i <= high + kReach - reached; ++i) {
        likeness.push_back(correlation(coarse_in, coarse_out, i));
    }
    auto is_peak = [&likeness](std::size_t at) {
        for (std::size_t i = at > kReach ? at - kReach : 0; i <= at + kReach; ++i) {
            if (likeness[i] > likeness[at]) {
                return false;
            }
        }
        return true;
    };
    double best = 0.0;
    std::optional<std::size_t> best_lag;
    for (std::size_t i = low + 1 - reached; i < high - reached; ++i) {
        if (likeness[i] > best && is_peak(i)) {
            best = likeness[i];
            best_lag = begin + i * kFactor;
        }
    }
    if (!best_lag) {
        return std::nullopt;
    }
    // Refine on the samples themselves.
    const std::size_t from = std::max(min_lag, *best_lag - std::min(*best_lag, 2 * kFactor));
    const std::size_t to = std::min(max_lag, *best_lag + 2 * kFactor);
    double fine_best = -2.0;
    std::size_t fine_lag = *best_lag;
    for (std::size_t lag = from; lag <= to; ++lag) {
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
    if (auto match = match_delay(input, output, 0, max_lag)) {
        return match->lag;
    }
    return std::nullopt;
}

}  // namespace voice_loop
