#pragma once

// The audio section of the settings as the voice engine takes it.

#include "audio/engine.hpp"
#include "client/config/settings.hpp"

namespace client::config {

audio::AudioSettings engine_audio_settings(const AudioSettings& settings);

}  // namespace client::config
