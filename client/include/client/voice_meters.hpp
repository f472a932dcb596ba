#pragma once

// Values the voice thread publishes for the UI thread, and the microphone-test flag the UI
// thread sets for the voice thread. Each is one atomic behind its own shared handle: plain
// loads and stores, nothing else synchronised through them.

#include <atomic>
#include <cstdint>
#include <memory>

#include "audio/records.hpp"

namespace client {

using SharedU32 = std::shared_ptr<std::atomic<std::uint32_t>>;

// The running engine's statistics block, null while no engine runs; read by tools that
// print the engine's counters.
using SharedStats = std::shared_ptr<std::atomic<std::shared_ptr<const audio::AudioStats>>>;

struct VoiceMeters {
    audio::SharedF32 input_level = audio::make_f32(0.0F);
    // Also handed to the screen thread: stream sound is ducked under it.
    audio::SharedF32 output_level = audio::make_f32(0.0F);
    audio::SharedF32 processed_level = audio::make_f32(0.0F);
    audio::SharedFlag speaking_indicator = audio::make_flag(false);
    SharedU32 buffer_depth_ms = std::make_shared<std::atomic<std::uint32_t>>(0);
    SharedStats engine_stats =
        std::make_shared<std::atomic<std::shared_ptr<const audio::AudioStats>>>();
};

}  // namespace client
