#pragma once

// Records that travel between the workers and the UI thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "client/frame_ticket.hpp"
#include "transport/types.hpp"

namespace client {

using Bytes = std::vector<std::uint8_t>;
using SteadyInstant = std::chrono::steady_clock::time_point;

// The connection's figures as the status line shows them.
struct NetworkStats {
    double rtt_ms = 0.0;
    double loss_percent = 0.0;
    double sent_kbps = 0.0;
    double received_kbps = 0.0;

    bool operator==(const NetworkStats&) const = default;
};

NetworkStats network_stats_from(const transport::NetworkInfo& info);

// One H.264 access unit of the own share on its way to the network thread.
struct EncodedFrame {
    Bytes data;
    std::uint32_t seq = 0;  // the share's frame counter, dropped frames included
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    bool keyframe = false;

    bool operator==(const EncodedFrame&) const = default;
};

// One decoded picture of a watched share, with the figures the viewer shows.
struct ViewerFrame {
    Bytes rgba;  // 4 bytes per pixel, rows tightly packed
    SteadyInstant received_at{};
    SteadyInstant decoded_at{};
    std::uint64_t peer = 0;
    std::size_t encoded_bytes = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t seq = 0;
    float depth_ms = 0.0F;  // the sharer's jitter buffer after the frame left it
    float target_ms = 0.0F;
    float jitter_ms = 0.0F;
    bool keyframe = false;
    // Holds one of the sharer's places until the picture is released.
    FrameTicket ticket;
};

}  // namespace client
