#include "client/config/engine_settings.hpp"

namespace client::config {

audio::AudioSettings engine_audio_settings(const AudioSettings& settings) {
    // Every field is set here: the engine's own defaults differ from the settings' defaults.
    audio::AudioSettings engine;
    engine.input.device = settings.input.device;
    engine.input.gain = settings.input.gain;
    engine.output.device = settings.output.device;
    engine.output.gain = settings.output.gain;
    engine.gate_threshold = settings.gate_threshold;
    return engine;
}

}  // namespace client::config
