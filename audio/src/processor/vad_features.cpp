/*
 * Turns consecutive 16 kHz frames into the model's feature vector. Each new frame is joined to the
 * one before it, giving a half-overlapping window from which the power spectrum and the
 * periodicity are taken. Band energies are then measured against slowly rising noise floors, and
 * short histories add means and a deviation. The floors, histories and previous frame persist
 * between calls, so frames must come in order, with reset() between unrelated streams.
 */
#include "processor/vad_features.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace audio::processor {

namespace w = vad_weights;

namespace {

// Keeps logarithms and divisions finite in digital silence.
constexpr double kEps = 1e-9;
constexpr std::size_t kLagMin = 40;   // 400 Hz
constexpr std::size_t kLagMax = 320;  // 50 Hz
constexpr std::size_t kFlatLo = 4;    // 125 Hz
constexpr std::size_t kFlatHi = 160;  // 5 kHz
// A band's power (log10) well below any room's noise, where a floor starting from silence
// begins; the whole range holds the sum of all bands.
constexpr double kSilentBand = -6.0;
// Sixteen equal bands add log10(16), about 1.2, to the level of one.
constexpr double kSilentTotal = kSilentBand + 1.2;

// Follows the minimum at once and rises slowly toward louder values.
double track_floor(double floor, double value) {
    if (value < floor) {
        return value;
    }
    // The rise is 2% of the gap, at most 0.01 per frame: a gap of 0.2 adds 0.004, a gap of 1 adds
    // 0.01. Speech therefore lifts the floor only slowly.
    return floor + std::min(0.01, 0.02 * (value - floor));
}

}  // namespace

template <std::size_t N>
double VadFeatures::History<N>::mean() const {
    // Until the ring is full its values occupy the first count slots; after that order does not
    // matter to a sum. An empty history gives 0.
    double sum = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        sum += values[i];
    }
    return count ? sum / static_cast<double>(count) : 0.0;
}

template <std::size_t N>
double VadFeatures::History<N>::stddev() const {
    const double m = mean();
    double sum = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        sum += (values[i] - m) * (values[i] - m);
    }
    // Divides by count, not count - 1, so a single value gives 0.
    return count ? std::sqrt(sum / static_cast<double>(count)) : 0.0;
}

VadFeatures::VadFeatures(NoiseFloorStart start) : floor_start_(start) {
    const double pi = std::numbers::pi;
    for (std::size_t n = 0; n < kWindow; ++n) {
        // The half-sample offset makes the window symmetric with no zero at either end.
        hann_[n] = 0.5 - 0.5 * std::cos(2.0 * pi * (static_cast<double>(n) + 0.5) / kWindow);
        twiddle_[n] = std::polar(1.0, -2.0 * pi * static_cast<double>(n) / kWindow);
    }
}

void VadFeatures::reset() {
    previous_.fill(0.0);
    // Makes the next frame seed the floors and previous_log_ afresh, so those need no clearing
    // here.
    started_ = false;
    totals_ = {};
    periods_ = {};
    flatness_ = {};
    flux_ = {};
    snr_ = {};
}

// Power spectrum |X|^2 / N of the Hann-windowed block (radix-2 FFT).
void VadFeatures::spectrum(const std::array<double, kWindow>& x) {
    std::array<std::complex<double>, kWindow> a;
    constexpr unsigned kBits = 9;
    static_assert((1u << kBits) == kWindow);
    for (std::size_t n = 0; n < kWindow; ++n) {
        std::size_t r = 0;
        for (unsigned b = 0; b < kBits; ++b) {
            // Mirrors the 9 index bits, so sample 1 lands in slot 256; the in-place butterflies
            // below need this order to leave the bins in natural order.
            r |= ((n >> b) & 1u) << (kBits - 1 - b);
        }
        a[r] = x[n] * hann_[n];
    }
    for (std::size_t len = 2; len <= kWindow; len <<= 1) {
        // One table of 512 roots serves every stage: length 2 steps through it by 256, length 512
        // by 1.
        const std::size_t stride = kWindow / len;
        for (std::size_t start = 0; start < kWindow; start += len) {
            for (std::size_t k = 0; k < len / 2; ++k) {
                const auto t = twiddle_[k * stride] * a[start + k + len / 2];
                a[start + k + len / 2] = a[start + k] - t;
                a[start + k] += t;
            }
        }
    }
    // Real input has a mirrored spectrum, so bins 0 to 256 hold all of it.
    for (std::size_t k = 0; k < power_.size(); ++k) {
        power_[k] = std::norm(a[k]) / static_cast<double>(kWindow);
    }
}

// Largest normalised autocorrelation over the pitch lags.
double VadFeatures::periodicity(const std::array<double, kWindow>& x) const {
    // Starting at 0 means negative correlation is reported as no periodicity.
    double best = 0.0;
    for (std::size_t lag = kLagMin; lag <= kLagMax; ++lag) {
        double ab = 0.0, aa = 0.0, bb = 0.0;
        // A 100 Hz voice repeats every 160 samples, so lag 160 scores near 1 over its 352 pairs.
        // Dividing by both energies removes loudness.
        for (std::size_t n = 0; n + lag < kWindow; ++n) {
            ab += x[n] * x[n + lag];
            aa += x[n] * x[n];
            bb += x[n + lag] * x[n + lag];
        }
        best = std::max(best, ab / std::sqrt(aa * bb + kEps));
    }
    return best;
}

VadFeatures::Vector VadFeatures::next(std::span<const float, kVadModelFrame> frame) {
    std::array<double, kWindow> x;
    std::copy(previous_.begin(), previous_.end(), x.begin());
    for (std::size_t i = 0; i < kVadModelFrame; ++i) {
        const float v = frame[i];
        x[kVadModelFrame + i] = std::isfinite(v) ? static_cast<double>(v) : 0.0;
    }
    // Saves the new half, already cleared of non-finite samples, as the first half of the next
    // window.
    std::copy(x.begin() + kVadModelFrame, x.end(), previous_.begin());

    spectrum(x);
    std::array<double, w::kBands> log_bands;
    for (int b = 0; b < w::kBands; ++b) {
        double sum = 0.0;
        for (int k = w::kBandEdges[b]; k < w::kBandEdges[b + 1]; ++k) {
            sum += power_[static_cast<std::size_t>(k)];
        }
        log_bands[static_cast<std::size_t>(b)] = std::log10(sum + kEps);
    }
    double all = 0.0;
    for (int k = w::kBandEdges[0]; k < w::kBandEdges[w::kBands]; ++k) {
        all += power_[static_cast<std::size_t>(k)];
    }
    const double total = std::log10(all + kEps);

    double flux = 0.0;
    if (!started_) {
        // The first frame has nothing to compare with: its flux stays 0 and its own levels become
        // the floor, capped at the silent level if the start is Silence.
        floor_ = log_bands;
        floor_total_ = total;
        if (floor_start_ == NoiseFloorStart::Silence) {
            for (double& floor : floor_) {
                floor = std::min(floor, kSilentBand);
            }
            floor_total_ = std::min(floor_total_, kSilentTotal);
        }
    } else {
        for (std::size_t b = 0; b < log_bands.size(); ++b) {
            // Updated before the differences below are taken, and a quieter value pulls the floor
            // down at once, so level minus floor does not go below 0.
            floor_[b] = track_floor(floor_[b], log_bands[b]);
            flux += std::fabs(log_bands[b] - previous_log_[b]);
        }
        floor_total_ = track_floor(floor_total_, total);
        flux /= static_cast<double>(w::kBands);
    }
    started_ = true;
    previous_log_ = log_bands;

    double log_sum = 0.0, lin_sum = 0.0;
    for (std::size_t k = kFlatLo; k < kFlatHi; ++k) {
        log_sum += std::log(power_[k] + kEps);
        lin_sum += power_[k] + kEps;
    }
    const double span = static_cast<double>(kFlatHi - kFlatLo);
    // Log of the geometric over the arithmetic mean: 0 for a flat spectrum, more negative the more
    // it peaks.
    const double flat = log_sum / span - std::log(lin_sum / span);
    const double period = periodicity(x);

    totals_.push(total);
    periods_.push(period);
    flatness_.push(flat);
    flux_.push(flux);

    // The order is fixed by the weights: 16 band values, 9 overall values, then 16 band means, 41
    // in all. Moving one would pair it with another feature's mean, scale and weights.
    Vector out{};
    std::size_t i = 0;
    for (std::size_t b = 0; b < log_bands.size(); ++b) {
        const double snr = log_bands[b] - floor_[b];
        snr_[b].push(snr);
        out[i++] = snr;
    }
    out[i++] = total;
    out[i++] = total - floor_total_;
    out[i++] = flat;
    out[i++] = period;
    out[i++] = totals_.mean();
    out[i++] = totals_.stddev();
    out[i++] = periods_.mean();
    out[i++] = flatness_.mean();
    out[i++] = flux_.mean();
    for (std::size_t b = 0; b < log_bands.size(); ++b) {
        out[i++] = snr_[b].mean();
    }
    return out;
}

}  // namespace audio::processor
