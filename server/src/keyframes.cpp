// Keyframe requests to sharers and the once-a-second feedback about their viewers.

#include <cmath>
#include <limits>
#include <utility>

#include "server.hpp"

namespace server {

void RelayServer::State::forward_keyframe_request(ClientId sharer, ClientId viewer) {
    server_log->debug("Forwarding keyframe request: viewer {} → sharer {}", viewer, sharer);
    send_to(sharer, protocol::server::KeyframeRequest{viewer});
}

void RelayServer::State::forward_pending_keyframe_requests() {
    // The swap empties the queue first, so a request skipped below is dropped, not retried on the
    // next call.
    const auto pending = std::exchange(stream_relay.pending_keyframe_requests, {});
    for (const auto& [sharer, viewer] : pending) {
        if (!stream_relay.sharers.contains(sharer)) {
            continue;
        }
        // The limit is keyed by sharer, so requests from several viewers of one sharer count
        // together.
        if (stream_relay.keyframe_limiter.allow(sharer)) {
            forward_keyframe_request(sharer, viewer);
        }
    }
}

// Loss and round trip are maximised separately and may come from different viewers: 0.1 with 40 ms
// and 0 with 90 ms are reported as 0.1 and 90 ms.
void RelayServer::State::send_stream_feedback() {
    std::vector<std::pair<ClientId, protocol::server::StreamFeedback>> feedback;
    for (const auto& [sharer, viewers] : stream_relay.streams) {
        if (!stream_relay.sharers.contains(sharer)) {
            continue;
        }
        protocol::server::StreamFeedback worst;
        for (const ClientId viewer : viewers) {
            const auto info = transport->network_info(viewer);
            // A viewer without network info is not counted; a sharer with no counted viewer gets
            // no message.
            if (!info) {
                continue;
            }
            const auto loss = static_cast<float>(info->packet_loss);
            const auto rtt_ms = static_cast<float>(info->rtt_seconds * 1000.0);
            if (loss > worst.loss) {
                worst.loss = loss;
            }
            if (rtt_ms > worst.rtt_ms) {
                worst.rtt_ms = rtt_ms;
            }
            // Stops at 65535, since wrapping to 0 would look like no viewers below.
            if (worst.viewers < std::numeric_limits<std::uint16_t>::max()) {
                ++worst.viewers;
            }
        }
        if (worst.viewers > 0) {
            feedback.emplace_back(sharer, worst);
        }
    }
    // Sent after the walk, so nothing send_to does can disturb the iteration over streams.
    for (const auto& [sharer, message] : feedback) {
        send_to(sharer, message);
    }
}

}  // namespace server
