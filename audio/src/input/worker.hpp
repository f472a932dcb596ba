#pragma once

// The input worker's thread body and the state moved into it.

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>

#include "audio/channels.hpp"
#include "audio/input/converter.hpp"
#include "audio/processor/processor.hpp"
#include "audio/records.hpp"
#include "audio/ring.hpp"

namespace audio::input {

struct WorkerState {
    FrameSender frames;
    std::optional<DecodedFrameSender> decoded_frames;
    WakeReceiver wake;
    processor::ProcessorChain chain;
    std::shared_ptr<InputControls> controls;
    SharedFlag speaking;
    RingConsumer ring;
    std::shared_ptr<AudioStats> stats;
    std::uint32_t device_rate;
    InputConverter converter;
};

// Runs until `stop` is requested or the frame channel is found closed.
void input_worker(std::stop_token stop, WorkerState state);

}  // namespace audio::input
