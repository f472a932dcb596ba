#pragma once

// The last stage of the system-sound worker: cuts 48 kHz stereo into 20 ms frames, encodes
// each and offers it as a numbered packet to the capture's owner.

#include <cstdint>
#include <span>
#include <vector>

#include "audio/stream/packets.hpp"
#include "platform/channel.hpp"
#include "platform/result.hpp"

namespace audio::stream {

// Encodes one 20 ms frame of interleaved 48 kHz stereo (1920 values) into `out`.
class StereoFrameEncoder {
  public:
    virtual ~StereoFrameEncoder() = default;
    virtual platform::Result<std::size_t> encode(std::span<const float> frame,
                                                 std::span<std::uint8_t> out) = 0;
};

class SystemAudioFramer {
  public:
    SystemAudioFramer(StereoFrameEncoder& encoder, platform::Sender<SystemAudioPacket> packets);

    // Appends samples and sends every whole frame. False once the owner has let the packet
    // channel go: the worker should end.
    bool push(std::span<const float> samples);

    std::uint32_t next_seq() const { return next_seq_; }

  private:
    StereoFrameEncoder& encoder_;
    platform::Sender<SystemAudioPacket> packets_;
    std::vector<float> pending_;
    std::vector<std::uint8_t> encoded_;
    std::uint32_t next_seq_ = 0;
};

}  // namespace audio::stream
