#pragma once

// A noise suppressor for 10 ms frames of 48 kHz mono sound in 16-bit range.

#include <cstddef>
#include <functional>
#include <memory>
#include <span>

#include "audio/processor/vad.hpp"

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

// WebRTC's noise suppressor alone; its figure is WebRTC's speech probability, which stays
// well above zero in steady noise and on music.
std::unique_ptr<Denoiser> make_webrtc_denoiser();

// Frames a fresh suppressor spends learning the noise, during which the voice denoiser
// reports no voice.
inline constexpr std::size_t kDenoiserStartFrames = 20;

// `suppressor` cleans the frames; the voice probability is its figure, recalibrated so that
// steady noise gives 0, times `model`'s speech probability on the unprocessed sound; 0 for the
// first kDenoiserStartFrames frames. Null when either part is missing.
std::unique_ptr<Denoiser> make_voice_denoiser(std::unique_ptr<Denoiser> suppressor,
                                              std::unique_ptr<VadModel> model);
// The microphone chain's denoiser: WebRTC's suppressor and our speech model.
std::unique_ptr<Denoiser> make_voice_denoiser();

}  // namespace audio::processor
