#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace transport {

enum class Delivery { ReliableOrdered, ReliableUnordered, Unreliable };

// One message channel of a connection, the same on both ends.
struct ChannelConfig {
    std::uint8_t id = 0;
    Delivery delivery = Delivery::Unreliable;
    // Reliable kinds only: how long to wait for an acknowledgement before sending again.
    std::chrono::milliseconds resend_time{0};
    // The most message bytes held for this channel and connection (queued or unacknowledged).
    std::uint64_t max_memory_usage_bytes = 0;
};

// Channels are filled into packets in the order of each list.
struct ConnectionConfig {
    std::uint64_t bytes_per_tick = 0;
    std::vector<ChannelConfig> server_channels;  // messages the server sends
    std::vector<ChannelConfig> client_channels;  // messages clients send
};

}  // namespace transport
