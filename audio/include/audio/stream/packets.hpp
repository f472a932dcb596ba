#pragma once

// The records that carry a screen share's sound: encoded frames leaving the system-sound
// capture, packets entering a stream decoder and decoded frames on their way to playback.

#include <cstdint>
#include <vector>

namespace audio::stream {

// One encoded 20 ms frame of the computer's own sound, as the capture worker produces it.
struct SystemAudioPacket {
    std::vector<std::uint8_t> data;  // the Opus packet, at most 4096 bytes
    std::uint32_t seq = 0;           // 0 for the first frame of each start, +1 per frame
    std::uint8_t frame_ms = 20;
    std::uint8_t channels = 2;
};

// One received stream-sound packet offered to a stream decoder.
struct StreamPacket {
    std::vector<std::uint8_t> data;  // one Opus packet as received
    std::uint32_t seq = 0;
};

// One decoded stretch of 48 kHz stereo sound, interleaved left first.
struct StreamFrame {
    std::vector<float> pcm;  // at most 1920 values
    std::uint32_t seq = 0;   // the packet's number, 0 for a frame concealed for a missing packet
};

// Every stream-sound frame is 20 ms of 48 kHz stereo.
inline constexpr int kStreamSampleRate = 48000;
inline constexpr int kStreamChannels = 2;
inline constexpr int kStreamFrameSamplesPerChannel = 960;
inline constexpr int kStreamFrameSamples = kStreamFrameSamplesPerChannel * kStreamChannels;
inline constexpr std::size_t kMaxStreamPacketBytes = 4096;

}  // namespace audio::stream
