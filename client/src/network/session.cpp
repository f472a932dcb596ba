/*
 * Wraps a transport client in a session whose update and statistics clocks both start at the
 * creation instant, and shuts that client down again.
 */
#include "client/network_session.hpp"

#include "protocol/channels.hpp"

namespace client::network {

NetworkSession::NetworkSession(std::unique_ptr<transport::Client> client, Clock::time_point now)
    : transport(std::move(client)), last_update(now), last_stats(now) {}

void NetworkSession::close() {
    transport->disconnect();
    // A zero step advances no transport time; the results are dropped because the session is
    // ending.
    transport->update(std::chrono::duration<double>(0.0));
    (void)transport->receive_packets();
    (void)transport->send_packets();
}

transport::ConnectionConfig client_connection_config() {
    return protocol::channel_table(protocol::CLIENT_BYTES_PER_TICK);
}

}  // namespace client::network
