/*
 * Assembles the microphone chain and prepares the context for a frame. VadStage reads
 * context.gate_open, which NoiseGate sets, so the gate has to come before it.
 */
#include "audio/processor/voice_chain.hpp"

#include "audio/processor/stages.hpp"

namespace audio::processor {

// Takes over the denoiser, model and clock in parts; the thresholds and targets come from
// controls.
ProcessorChain build_voice_input_chain(const InputControls& controls, SharedFlag speaking,
                                       VoiceChainParts parts) {
    ProcessorChain chain(kVoiceInputChain);
    chain.add(std::make_unique<DenoiseStage>(std::move(parts.denoiser)));
    chain.add(std::make_unique<LevelMeter>(LevelMeter::Kind::Denoised));
    chain.add(std::make_unique<NoiseGate>(controls.gate_threshold));
    chain.add(std::make_unique<Compressor>(controls.compressor));
    chain.add(std::make_unique<AutoGain>(controls.agc_target));
    chain.add(std::make_unique<GainStage>());
    chain.add(std::make_unique<Limiter>());
    chain.add(std::make_unique<LevelMeter>(LevelMeter::Kind::Pipeline));
    // The stage feeds its model only while the suppressor's side hears voice.
    auto model = parts.vad_model ? std::move(parts.vad_model)
                                 : make_default_vad_model(NoiseFloorStart::Silence);
    // Without a supplied model the default starts from a silent floor, because a floor taken from
    // a first frame that is already speech would hide that speech.
    chain.add(
        std::make_unique<VadStage>(std::move(model), std::move(speaking), std::move(parts.clock)));
    return chain;
}

ProcessContext frame_context(const InputControls& controls) {
    ProcessContext context;
    // Relaxed is enough, as no other data depends on this value's order.
    context.gain = controls.gain.load(std::memory_order_relaxed);
    return context;
}

}  // namespace audio::processor
