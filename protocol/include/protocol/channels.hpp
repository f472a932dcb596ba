#pragma once

// The transport channel table both programs build alike, and the protocol id.

#include <cstdint>
#include <string_view>

#include "transport/config.hpp"

namespace protocol {

using TransportConfig = transport::ConnectionConfig;

// The netcode protocol id of client, server and connect tokens.
inline constexpr std::uint64_t PROTOCOL_ID = 29;

inline constexpr std::uint8_t CHANNEL_CONTROL = 0;
inline constexpr std::uint8_t CHANNEL_SIGNAL = 1;
inline constexpr std::uint8_t CHANNEL_VOICE = 2;
inline constexpr std::uint8_t CHANNEL_VIDEO = 3;
inline constexpr std::uint8_t CHANNEL_SYSTEM_AUDIO = 4;

// The per-tick send budget of a client connection.
inline constexpr std::uint64_t CLIENT_BYTES_PER_TICK = 4'194'304;

// The five channels, the same list for each direction, with the given budget.
TransportConfig channel_table(std::uint64_t bytes_per_tick);

// "control", "signal", "voice", "video", "system_audio", or "unknown".
std::string_view channel_name(std::uint8_t id);

}  // namespace protocol
