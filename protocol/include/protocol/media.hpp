#pragma once

// The voice and stream-sound records of channels 2 and 4, and the relayed form in which
// the server forwards every media record with its sender in front. Little-endian.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "protocol/encoding.hpp"

namespace protocol {

// The first byte of every media record.
inline constexpr std::uint8_t MEDIA_FORMAT = 2;

inline constexpr std::size_t VOICE_HEADER_BYTES = 10;
inline constexpr std::size_t MAX_VOICE_PAYLOAD_BYTES = 512;
inline constexpr std::size_t SYSTEM_AUDIO_HEADER_BYTES = 8;
inline constexpr std::size_t MAX_SYSTEM_AUDIO_PAYLOAD_BYTES = 1'016;
inline constexpr std::size_t RELAY_SENDER_BYTES = 8;

// None when the Opus payload is empty or longer than 512 bytes.
std::optional<Bytes> pack_voice_message(std::uint32_t sequence, std::uint32_t timestamp,
                                        ByteView payload);

// None when the Opus payload is empty or longer than 1,016 bytes.
std::optional<Bytes> pack_system_audio_message(std::uint32_t sequence, std::uint16_t frame_ms,
                                               std::uint8_t channels, ByteView payload);

// The server's acceptance tests of what clients send.
bool check_voice_message(ByteView bytes);
bool check_system_audio_message(ByteView bytes);

// The sender's 8 bytes followed by the record unchanged.
Bytes relay_message(std::uint64_t sender, ByteView record);

// A relayed record split into its sender and the record; none when shorter than 8 bytes.
struct RelayedMessage {
    std::uint64_t sender = 0;
    ByteView body;
};
std::optional<RelayedMessage> split_relayed_message(ByteView bytes);

struct RelayedVoice {
    std::uint64_t sender = 0;
    std::uint32_t sequence = 0;
    std::uint32_t timestamp = 0;
    Bytes payload;
};
// None unless 19 to 530 bytes long with the format byte 2 after the sender.
std::optional<RelayedVoice> unpack_relayed_voice(ByteView bytes);

struct RelayedSystemAudio {
    std::uint64_t sender = 0;
    std::uint32_t sequence = 0;
    Bytes payload;
};
// None unless 17 to 1,032 bytes long, the format byte 2 and a channel count of 1 or 2.
std::optional<RelayedSystemAudio> unpack_relayed_system_audio(ByteView bytes);

}  // namespace protocol
