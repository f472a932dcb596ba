#pragma once

// The converter's precomputed kernel: the windowed sinc sampled at 129 sub-frame phases.

#include <cstddef>
#include <vector>

namespace audio {

class SincTable {
  public:
    // cutoff: the pass band's edge as a fraction of the input Nyquist frequency.
    SincTable(std::size_t length, std::size_t oversampling, double cutoff);

    std::size_t length() const { return length_; }
    std::size_t oversampling() const { return oversampling_; }
    // Taps for phase p (0..oversampling), ordered oldest input frame first: tap k weighs
    // the input frame at (position's whole part - length/2 + 1 + k).
    const float* phase(std::size_t p) const { return taps_.data() + p * length_; }

  private:
    std::size_t length_;
    std::size_t oversampling_;
    std::vector<float> taps_;
};

}  // namespace audio
