/*
 * Holds the running state behind the features. next() advances everything by one frame and reset()
 * starts a new stream; the FFT tables, built once in the constructor, outlast both. Use one object
 * per stream, since two would mix their floors and histories.
 */
#pragma once

// Features of one 16 kHz frame for the voice-activity model: band energies over a running
// noise floor, spectral flatness, periodicity, and their recent history. Mirrors
// scripts/vad/features.py exactly.

#include <array>
#include <complex>
#include <cstddef>
#include <span>

#include "audio/processor/vad.hpp"
#include "processor/vad_weights.hpp"

namespace audio::processor {

class VadFeatures {
  public:
    static constexpr std::size_t kWindow = 2 * kVadModelFrame;
    using Vector = std::array<double, vad_weights::kFeatures>;

    explicit VadFeatures(NoiseFloorStart start = NoiseFloorStart::FirstFrame);
    Vector next(std::span<const float, kVadModelFrame> frame);
    void reset();

  private:
    template <std::size_t N>
    struct History {
        // A ring: head is the slot to overwrite next, count stops at N.
        std::array<double, N> values{};
        std::size_t count = 0;
        std::size_t head = 0;
        void push(double v) {
            values[head] = v;
            head = (head + 1) % N;
            count = count < N ? count + 1 : N;
        }
        double mean() const;
        double stddev() const;
    };

    void spectrum(const std::array<double, kWindow>& x);
    double periodicity(const std::array<double, kWindow>& x) const;

    std::array<double, kWindow> hann_{};
    std::array<std::complex<double>, kWindow> twiddle_{};
    // Bins 0 to the Nyquist frequency, 31.25 Hz apart; rewritten by each spectrum() call.
    std::array<double, kWindow / 2 + 1> power_{};
    std::array<double, kVadModelFrame> previous_{};
    std::array<double, vad_weights::kBands> floor_{};
    std::array<double, vad_weights::kBands> previous_log_{};
    double floor_total_ = 0.0;
    NoiseFloorStart floor_start_;
    // False until the first frame has seeded floor_, floor_total_ and previous_log_.
    bool started_ = false;
    // Sixteen frames of 16 ms, about a quarter of a second.
    History<16> totals_;
    History<8> periods_;
    History<8> flatness_;
    History<8> flux_;
    std::array<History<4>, vad_weights::kBands> snr_;
};

}  // namespace audio::processor
