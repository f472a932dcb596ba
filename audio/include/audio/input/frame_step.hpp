#pragma once

// What happens to every 48 kHz microphone frame before it is encoded: a fresh context, the
// chain, and the meters and flags published in the statistics.

#include "audio/channels.hpp"
#include "audio/processor/processor.hpp"
#include "audio/records.hpp"

namespace audio::input {

processor::ProcessContext process_frame(processor::ProcessorChain& chain,
                                        const InputControls& controls, AudioStats& stats,
                                        VoiceFrame& frame);

}  // namespace audio::input
