#pragma once

// A noise suppressor for 10 ms frames of 48 kHz mono sound in 16-bit range.

#include <cstddef>
#include <functional>
#include <memory>
#include <span>

namespace audio::processor {

inline constexpr std::size_t kDenoiserFrame = 480;

class Denoiser {
  public:
    virtual ~Denoiser() = default;
    // Suppresses noise in one frame (samples in -32768..32767) and returns the frame's voice
    // probability, 0..1.
    virtual float process(std::span<const float, kDenoiserFrame> input,
                          std::span<float, kDenoiserFrame> output) = 0;
};

// Makes a fresh suppressor; null when one cannot be made.
using DenoiserFactory = std::function<std::unique_ptr<Denoiser>()>;

// WebRTC's noise suppressor, its speech probability standing in for the voice probability.
std::unique_ptr<Denoiser> make_webrtc_denoiser();

}  // namespace audio::processor
