/*
 * Sets the frame size and the queue depths, and pairs each element type with its capacity in one
 * make function. Fixed capacities bound both memory and the delay a stalled reader can build up.
 */
#pragma once

// The five bounded channels between the audio engine's threads, with their capacities.

#include <array>
#include <cstddef>

#include "audio/records.hpp"
#include "platform/channel.hpp"

namespace audio {

// audio::transport defines its own copies of this rate and the frame length, so change both places
// together.
inline constexpr int kSampleRate = 48000;
inline constexpr std::size_t kFrameSamples = 480;  // 10 ms at 48 kHz

// One 10 ms frame of 48 kHz mono voice, from the capture worker to the encoder.
using VoiceFrame = std::array<float, kFrameSamples>;

// At 10 ms a frame, 4 frames hold 40 ms of voice.
inline constexpr std::size_t kFrameChannelCapacity = 4;
inline constexpr std::size_t kEncodedPacketChannelCapacity = 8;
inline constexpr std::size_t kIncomingPacketChannelCapacity = 128;
// All peers share this queue: four peers each delivering a frame every 10 ms fill 64 slots in 160
// ms.
inline constexpr std::size_t kDecodedFrameChannelCapacity = 64;
inline constexpr std::size_t kSoundChannelCapacity = 4;

using FrameSender = platform::Sender<VoiceFrame>;
using FrameReceiver = platform::Receiver<VoiceFrame>;
using PacketSender = platform::Sender<VoicePacket>;
using PacketReceiver = platform::Receiver<VoicePacket>;
using DecodedFrameSender = platform::Sender<DecodedFrame>;
using DecodedFrameReceiver = platform::Receiver<DecodedFrame>;
using SoundSender = platform::Sender<Sound>;
using SoundReceiver = platform::Receiver<Sound>;

inline auto make_frame_channel() {
    return platform::bounded<VoiceFrame>(kFrameChannelCapacity);
}
inline auto make_encoded_packet_channel() {
    return platform::bounded<VoicePacket>(kEncodedPacketChannelCapacity);
}
inline auto make_incoming_packet_channel() {
    return platform::bounded<VoicePacket>(kIncomingPacketChannelCapacity);
}
// The receiving end outlives a single playback, because the engine hands it to each new one.
inline auto make_decoded_frame_channel() {
    return platform::bounded<DecodedFrame>(kDecodedFrameChannelCapacity);
}
inline auto make_sound_channel() {
    return platform::bounded<Sound>(kSoundChannelCapacity);
}

}  // namespace audio
