/*
 * Converts units: 0.05 s becomes 50 ms, a loss of 0.02 becomes 2 percent, and 125,000 bytes per
 * second become 1,000 kilobits.
 */
#include "client/records.hpp"

namespace client {

NetworkStats network_stats_from(const transport::NetworkInfo& info) {
    return {info.rtt_seconds * 1000.0, info.packet_loss * 100.0,
            info.bytes_sent_per_second * 8.0 / 1000.0,
            info.bytes_received_per_second * 8.0 / 1000.0};
}

}  // namespace client
