/*
 * Opens the transport client for a new session, in one of two modes chosen by whether a token URL
 * is given. Both modes bind a UDP socket of the server's address family, read the clock and hand
 * everything to the transport. The first step that fails ends the attempt, and its message is
 * passed up as the result.
 */
#include "connect.hpp"

#include <sodium.h>

#include <chrono>

#include "client/network_session.hpp"
#include "protocol/channels.hpp"
#include "protocol/user_data.hpp"
#include "socket_buffers.hpp"
#include "token_request.hpp"

namespace client::network {
namespace {

// The unspecified address of the family the transport will talk to.
platform::Result<transport::UdpSocket> bind_for(const transport::Address& server) {
    // Port 0 lets the system pick a free port. Both literals are valid addresses, so value() is
    // used unchecked.
    const auto local = transport::Address::parse(server.is_ipv6() ? "[::]:0" : "0.0.0.0:0");
    auto socket = transport::UdpSocket::bind(local.value());
    if (!socket) {
        return platform::fail("Failed to bind socket: " + socket.error().message);
    }
    enlarge_socket_buffers(*socket);
    return socket;
}

platform::Result<std::chrono::duration<double>> since_epoch() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // Guards the subtraction-free use of this value as a time since 1970, which must not be
    // negative.
    if (now.count() < 0) {
        return platform::fail("System time error: the clock is before 1970");
    }
    return std::chrono::duration<double>(now);
}

transport::ClientId random_client_id() {
    transport::ClientId id = 0;
    randombytes_buf(&id, sizeof id);
    // Zero is never returned: the one draw in 2^n that gives it is mapped to 1. sodium_init() must
    // have run first, which open_session() sees to.
    return id == 0 ? 1 : id;
}

// Passes a client through, or puts a common prefix before the transport's error text.
platform::Result<std::unique_ptr<transport::Client>> created(
    platform::Result<std::unique_ptr<transport::Client>> client) {
    if (!client) {
        return platform::fail("Failed to create transport: " + client.error().message);
    }
    return client;
}

platform::Result<std::unique_ptr<transport::Client>> open_mode(const NetCommand::Connect& connect) {
    auto socket = bind_for(connect.server_addr);
    if (!socket) {
        return socket.error();
    }
    const auto now = since_epoch();
    if (!now) {
        return now.error();
    }
    transport::OpenConnect open{
        connect.server_addr, random_client_id(),
        protocol::encode_user_data(protocol::sanitize_name(connect.nickname)),
        protocol::PROTOCOL_ID, *now};
    return created(transport::Client::open(std::move(open), client_connection_config(),
                                           std::move(socket).value()));
}

// The token comes first here: the socket's family follows the token's first address.
platform::Result<std::unique_ptr<transport::Client>> secure_mode(
    const NetCommand::Connect& connect) {
    // Dereferences token_url, so this mode may only be entered when one is set.
    auto token = fetch_connect_token(*connect.token_url, connect.nickname, connect.token_password);
    if (!token) {
        return token.error();
    }
    auto socket = bind_for(token->server_addresses.front());
    if (!socket) {
        return socket.error();
    }
    // Read after the token request, so the time that request took is already included.
    const auto now = since_epoch();
    if (!now) {
        return now.error();
    }
    return created(transport::Client::secure(
        {std::move(token).value(), *now}, client_connection_config(), std::move(socket).value()));
}

}  // namespace

platform::Result<std::unique_ptr<transport::Client>> open_session(
    const NetCommand::Connect& connect) {
    // A negative result is failure; 1 means already initialised, so repeated connects are fine.
    if (sodium_init() < 0) {
        return platform::fail("Failed to create transport: no random source");
    }
    return connect.token_url ? secure_mode(connect) : open_mode(connect);
}

}  // namespace client::network
