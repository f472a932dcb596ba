#pragma once

// The thread body of a running system-sound capture.

#include <cstdint>
#include <stop_token>

#include "audio/ring.hpp"
#include "audio/stream/packets.hpp"
#include "platform/channel.hpp"

namespace audio::stream {

void system_audio_worker(std::stop_token stop, platform::Sender<SystemAudioPacket> packets,
                         RingConsumer ring, std::uint32_t device_rate);

}  // namespace audio::stream
