#pragma once

// A denoiser that hands its input on unchanged with a steady voice probability, for tests
// whose tone must reach the frames as it is.

#include <algorithm>
#include <span>

#include "audio/processor/denoiser.hpp"

namespace audio::input {

class PassThrough final : public processor::Denoiser {
  public:
    float process(std::span<const float, processor::kDenoiserFrame> in,
                  std::span<float, processor::kDenoiserFrame> out) override {
        std::copy(in.begin(), in.end(), out.begin());
        return 0.9f;
    }
};

}  // namespace audio::input
