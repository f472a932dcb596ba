#pragma once

// The voice-playback thread: takes decoded frames and notification requests, mixes every
// 10 ms, converts to the device rate and keeps the device's ring filled to about 20 ms.

#include <cstdint>
#include <memory>

#include "audio/channels.hpp"
#include "audio/records.hpp"
#include "audio/ring.hpp"

namespace audio::output {

// Everything the worker reads and writes; the worker owns it.
struct OutputWorkerContext {
    // Shared with the engine, which hands the same receiving end to each new playback.
    std::shared_ptr<DecodedFrameReceiver> decoded;
    SoundReceiver sounds;
    WakeReceiver wake;
    std::shared_ptr<PeerVolumeTable> volumes;
    SharedFlag stop;
    RingProducer ring;
    SharedFlag deafened;
    SharedF32 output_volume;
    std::shared_ptr<AudioStats> stats;
    std::uint64_t ring_capacity = 0;
    std::uint32_t device_rate = 48000;
};

// The thread body; returns once it sees the stop flag after a wait.
void output_worker(OutputWorkerContext context);

// The ring depth the worker keeps: 20 ms of device audio, at most 85 % of the ring.
std::uint64_t fill_target(std::uint32_t device_rate, std::uint64_t ring_capacity);

}  // namespace audio::output
