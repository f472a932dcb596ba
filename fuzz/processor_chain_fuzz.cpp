// The microphone chain on arbitrary samples and settings (NaN, infinities, huge values): its
// output stays finite and within the limiter's ceiling, and its state is never poisoned,
// since one chain lives across all inputs.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "audio/channels.hpp"
#include "audio/processor/voice_chain.hpp"

namespace {

float take_float(const std::uint8_t*& data, std::size_t& size) {
    float value = 0.0f;
    const std::size_t n = size < sizeof(float) ? size : sizeof(float);
    std::memcpy(&value, data, n);
    data += n;
    size -= n;
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static audio::InputControls controls(0.005f, 1.0f);
    static audio::processor::ProcessorChain chain =
        audio::processor::build_voice_input_chain(controls, audio::make_flag(false));

    // The engine clamps these, but a NaN passes a clamp; the chain must cope.
    controls.gate_threshold->store(take_float(data, size));
    controls.gain.store(take_float(data, size));
    while (size > 0) {
        audio::VoiceFrame frame{};
        for (float& x : frame) {
            x = take_float(data, size);
        }
        auto context = audio::processor::frame_context(controls);
        chain.process(frame, context);
        for (float x : frame) {
            if (!std::isfinite(x) || std::fabs(x) > 0.95f) {
                std::abort();
            }
        }
        if (!std::isfinite(context.vad_prob) || !std::isfinite(context.agc_gain) ||
            !std::isfinite(context.denoised_level) || !std::isfinite(context.pipeline_level)) {
            std::abort();
        }
    }
    return 0;
}
