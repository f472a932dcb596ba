/*
 * Runs one voice frame through the processor chain in place and copies the resulting levels, gate
 * state and speaking state into the shared stats, so other holders of those stats can read them
 * while audio runs.
 */
#include "audio/input/frame_step.hpp"

#include "audio/processor/voice_chain.hpp"

namespace audio::input {

processor::ProcessContext process_frame(processor::ProcessorChain& chain,
                                        const InputControls& controls, AudioStats& stats,
                                        VoiceFrame& frame) {
    processor::ProcessContext context = processor::frame_context(controls);
    chain.process(frame, context);
    stats.denoised_level.store(context.denoised_level);
    stats.pipeline_level.store(context.pipeline_level);
    stats.gate_open.store(context.gate_open);
    stats.speaking.store(context.speaking);
    return context;
}

}  // namespace audio::input
