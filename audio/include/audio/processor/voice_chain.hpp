#pragma once

// The microphone chain "voice_input": denoise, meter_denoised, gate, compressor, agc, gain,
// clamp, meter_pipeline, vad.

#include <memory>

#include "audio/processor/denoiser.hpp"
#include "audio/processor/processor.hpp"
#include "audio/processor/vad.hpp"
#include "audio/records.hpp"

namespace audio::processor {

inline constexpr const char* kVoiceInputChain = "voice_input";

// The parts of the chain that tests and tools may replace; defaults are the real ones.
struct VoiceChainParts {
    DenoiserFactory denoiser = [] { return make_voice_denoiser(); };
    std::unique_ptr<VadModel> vad_model;  // null: the default model
    VadStage::Clock clock = std::chrono::steady_clock::now;
};

// The gate, compressor and agc stages keep handles on the live shared settings of `controls`;
// the vad stage keeps `speaking`.
ProcessorChain build_voice_input_chain(const InputControls& controls, SharedFlag speaking,
                                       VoiceChainParts parts = {});

// The context for one frame, with the gain as the controls hold it now.
ProcessContext frame_context(const InputControls& controls);

}  // namespace audio::processor
