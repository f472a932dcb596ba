// Handshakes, messages and the rejection table over real UDP sockets on loopback.

#include <gtest/gtest.h>

#include "support.hpp"
#include "transport/client.hpp"
#include "transport/server.hpp"

namespace transport {
namespace {

using test::channel_table;
using test::loopback;
using test::pump_until;
using test::wall_clock;

constexpr std::uint64_t kProtocol = 29;

// The server together with the address its socket really got, which clients need because the port
// is chosen at bind time.
struct ServerUnderTest {
    std::unique_ptr<Server> server;
    Address address;
};

// Without a key the server runs in open mode, with one it takes tokens sealed by that key. A
// public_address replaces the bound address in the server's own list, while the returned address
// is still the bound one.
ServerUnderTest start_server(std::optional<Key> key, std::size_t max_clients = 8,
                             std::optional<Address> public_address = std::nullopt) {
    auto socket = UdpSocket::bind(loopback());
    EXPECT_TRUE(socket.ok());
    // Read before the socket is moved into the server below.
    Address address = socket->local_address().value();
    ServerSetup setup{
        wall_clock(), max_clients, kProtocol, {public_address.value_or(address)}, key};
    auto server = Server::create(setup, channel_table(), std::move(socket).value());
    EXPECT_TRUE(server.ok()) << (server.ok() ? "" : server.error().message);
    return {std::move(server).value(), address};
}

// Each client gets its own socket and port. A different protocol can be passed to make a client
// that does not match the server.
std::unique_ptr<Client> open_client(const Address& server, ClientId id,
                                    std::uint64_t protocol = kProtocol) {
    auto socket = UdpSocket::bind(loopback());
    OpenConnect connect{server, id, test::name_data("alice"), protocol, wall_clock()};
    auto client = Client::open(connect, channel_table(), std::move(socket).value());
    EXPECT_TRUE(client.ok());
    return std::move(client).value();
}

// Server address, client id and session keys all come out of the token, so only the current time
// is added.
std::unique_ptr<Client> secure_client(const ConnectToken& token) {
    auto socket = UdpSocket::bind(loopback());
    auto client = Client::secure({token, wall_clock()}, channel_table(), std::move(socket).value());
    EXPECT_TRUE(client.ok());
    return std::move(client).value();
}

// A fixed pattern, 3, 10, 17 and so on, so each run uses the same key.
Key random_key() {
    Key key{};
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return key;
}

TEST(UdpHandshake, OpenModeConnectsAndCarriesUserDataAndMessages) {
    // Named members, not a structured binding: the lambdas below use the server, and clang
    // before 16 cannot capture a structured binding.
    ServerUnderTest started = start_server(std::nullopt);
    std::unique_ptr<Server>& server = started.server;
    auto client = open_client(started.address, 42);
    // The client counts as connected only after the server's answer to its response, so by then
    // the server has already registered it and queued the event read next.
    ASSERT_TRUE(pump_until(*server, {client.get()}, [&] { return client->is_connected(); }));

    auto event = server->next_event();
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->kind, ServerEvent::Kind::ClientConnected);
    EXPECT_EQ(event->client_id, 42u);
    EXPECT_EQ(server->connected_clients(), std::vector<ClientId>{42});
    EXPECT_EQ(server->user_data(42), test::name_data("alice"));

    // One message each way, on two different reliable channels, so a mix-up of direction or
    // channel would leave one of them undelivered.
    client->send_message(0, share({1, 2, 3}));
    server->send_message(42, 1, share({9}));
    std::optional<Bytes> at_server, at_client;
    ASSERT_TRUE(pump_until(*server, {client.get()}, [&] {
        // Each side is asked only until it has its message; a later call finding nothing would
        // overwrite the stored one with an empty value.
        if (!at_server)
            at_server = server->receive_message(42, 0);
        if (!at_client)
            at_client = client->receive_message(1);
        return at_server && at_client;
    }));
    EXPECT_EQ(*at_server, (Bytes{1, 2, 3}));
    EXPECT_EQ(*at_client, (Bytes{9}));

    client->disconnect();
    // No client is pumped here, so the server can learn of the departure only from what
    // disconnect() itself put on the wire.
    ASSERT_TRUE(pump_until(*server, {}, [&] { return !server->is_connected(42); }));
    event = server->next_event();
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->kind, ServerEvent::Kind::ClientDisconnected);
    EXPECT_EQ(event->reason.kind, DisconnectReason::Kind::DisconnectedByClient);
}

TEST(UdpHandshake, SecureModeConnectsWithIssuedToken) {
    Key key = random_key();
    auto [server, address] = start_server(key);
    // Valid for 300 s, client id 7, time-out 15 s. The listed address must be the one the server
    // was created with, or the request would go unanswered.
    auto token = ConnectToken::generate(wall_clock(), kProtocol, 300, 7, 15, {address},
                                        test::name_data("bob"), key);
    ASSERT_TRUE(token.ok());
    // The client gets the token that was written and read back, so the handshake also depends on
    // the serialized form being complete.
    auto wire = token->write();
    auto parsed = ConnectToken::read(wire.data(), wire.size());
    ASSERT_TRUE(parsed.ok());
    auto client = secure_client(*parsed);
    ASSERT_TRUE(pump_until(*server, {client.get()}, [&] { return client->is_connected(); }));
    EXPECT_TRUE(server->is_connected(7));
    // The user data reached the server inside the sealed part of the token, not from a separate
    // message.
    EXPECT_EQ(server->user_data(7), test::name_data("bob"));

    server->disconnect(7);
    // Here the client stays in the pump, because it has to receive the server's disconnect packet.
    ASSERT_TRUE(pump_until(*server, {client.get()}, [&] { return client->is_disconnected(); }));
    ASSERT_TRUE(client->disconnect_reason().has_value());
    EXPECT_EQ(client->disconnect_reason()->kind, DisconnectReason::Kind::DisconnectedByServer);
}

}  // namespace
}  // namespace transport
