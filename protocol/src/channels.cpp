/*
 * Builds the channel settings for the transport and gives channel ids their names. Both directions
 * are filled from one private list, so a change there reaches server and client channels together.
 */
#include "protocol/channels.hpp"

#include <chrono>
#include <vector>

namespace protocol {
namespace {

using namespace std::chrono_literals;
using transport::ChannelConfig;
using transport::Delivery;

// Handed to the transport in this order: the big video channel is filled last.
std::vector<ChannelConfig> channel_list() {
    // The order is not that of the ids: system audio (4) stands before video (3), so don't sort
    // it.
    return {
        {CHANNEL_CONTROL, Delivery::ReliableOrdered, 200ms, 5'242'880},
        {CHANNEL_SIGNAL, Delivery::ReliableUnordered, 100ms, 262'144},
        {CHANNEL_VOICE, Delivery::Unreliable, 0ms, 524'288},
        {CHANNEL_SYSTEM_AUDIO, Delivery::Unreliable, 0ms, 524'288},
        {CHANNEL_VIDEO, Delivery::Unreliable, 0ms, 10'485'760},
    };
}

}  // namespace

TransportConfig channel_table(std::uint64_t bytes_per_tick) {
    TransportConfig config;
    config.bytes_per_tick = bytes_per_tick;
    config.server_channels = channel_list();
    config.client_channels = channel_list();
    return config;
}

// An id outside the table yields "unknown" instead of failing. The views point at string literals
// and never dangle.
std::string_view channel_name(std::uint8_t id) {
    switch (id) {
        case CHANNEL_CONTROL:
            return "control";
        case CHANNEL_SIGNAL:
            return "signal";
        case CHANNEL_VOICE:
            return "voice";
        case CHANNEL_VIDEO:
            return "video";
        case CHANNEL_SYSTEM_AUDIO:
            return "system_audio";
        default:
            return "unknown";
    }
}

}  // namespace protocol
