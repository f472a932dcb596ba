#pragma once

// Weights of the voice-activity model, written by scripts/vad/train.py into vad_weights.cpp.

namespace audio::processor::vad_weights {

inline constexpr int kBands = 16;
inline constexpr int kFeatures = 2 * kBands + 9;
inline constexpr int kHidden = 24;

extern const int kBandEdges[kBands + 1];  // bins of a 512-point spectrum at 16 kHz
extern const float kFeatureMean[kFeatures];
extern const float kFeatureScale[kFeatures];
extern const float kHiddenWeights[kHidden * kFeatures];  // one row per hidden unit
extern const float kHiddenBias[kHidden];
extern const float kOutputWeights[kHidden];
extern const float kOutputBias;

}  // namespace audio::processor::vad_weights
