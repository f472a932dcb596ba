// What a server answers to raw datagrams over real UDP: the checks of a connection request in
// order, malformed packets of every size, and time-outs of silent peers.

#include <gtest/gtest.h>

#include "netcode.hpp"
#include "support.hpp"

namespace transport {
namespace {

using namespace std::chrono_literals;
using test::channel_table;
using test::loopback;
using test::wall_clock;

constexpr std::uint64_t kProtocol = 29;
// How long a test waits before it takes no answer as a refusal. Each refused case costs this full
// time, so it is far shorter than the one-second wait for an expected answer.
constexpr std::chrono::milliseconds kSilence{80};

// Consecutive bytes from seed, wrapping at 256, so different seeds give different keys.
Key make_key(std::uint8_t seed) {
    Key key{};
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(seed + i);
    return key;
}

// A real server fed with hand-made datagrams from plain sockets, so a test controls every byte it
// sends. start() must come first: token() needs the address it stores and exchange() needs the
// server.
class RawServer : public ::testing::Test {
  protected:
    void start(std::optional<Key> key, std::size_t max_clients = 4) {
        auto socket = UdpSocket::bind(loopback()).value();
        // Taken before the socket moves into the server; tokens list it and probes send to it.
        address = socket.local_address().value();
        ServerSetup setup{wall_clock(), max_clients, kProtocol, {address}, key};
        server = Server::create(setup, channel_table(), std::move(socket)).value();
    }

    // The defaults make a token the server accepts. A test changes one argument at a time, so a
    // refusal can be put down to that argument alone.
    ConnectToken token(ClientId id, const Key& key, std::uint64_t protocol = kProtocol,
                       std::chrono::duration<double> at = wall_clock(),
                       std::optional<Address> listed = std::nullopt) {
        return ConnectToken::generate(at, protocol, 300, id, 15, {listed.value_or(address)}, {},
                                      key)
            .value();
    }

    // Only the public fields and the sealed private part go into a request; the session keys next
    // to them in the token never travel in the clear.
    static Bytes request_of(const ConnectToken& t) {
        auto r = netcode::write_request(t.protocol_id, t.expire_timestamp, t.nonce, t.private_data);
        return Bytes(r.begin(), r.end());
    }

    // Sends one datagram from probe and returns the first answer, if any, within a short while.
    // An answer comes within wait; silence is judged after a short while.
    std::optional<Bytes> exchange(UdpSocket& probe, const Bytes& datagram,
                                  std::chrono::milliseconds wait = 1000ms) {
        // The server runs only inside this loop, in the order receive, send, read, so an answer
        // can go out in the same pass as the request came in. Whatever reaches the probe first is
        // returned, even a leftover from an earlier exchange.
        EXPECT_TRUE(probe.send(address, datagram).ok());
        std::array<std::uint8_t, 2048> buffer{};
        auto until = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < until) {
            // The server's clock moves 1 ms a pass whatever the real time is, so it does not run
            // ahead of the wall clock.
            server->update(1ms);
            EXPECT_TRUE(server->receive_packets().ok());
            server->send_packets();
            auto got = probe.receive(buffer).value();
            if (got)
                return Bytes(buffer.begin(), buffer.begin() + got->size);
            std::this_thread::sleep_for(1ms);
        }
        return std::nullopt;
    }

    std::unique_ptr<Server> server;
    Address address;
};

// A valid request comes first to show that the set-up answers at all; otherwise silence in the
// later cases would prove nothing.
TEST_F(RawServer, RequestChecksInOrder) {
    Key key = make_key(1);
    start(key);
    auto probe = UdpSocket::bind(loopback()).value();
    auto answer = exchange(probe, request_of(token(1, key)));
    ASSERT_TRUE(answer.has_value()) << "a valid request gets a challenge";
    // The low four bits of the first byte hold the packet type, and 2 is a challenge.
    EXPECT_EQ(answer->at(0) & 0x0f, 2);
    // The answer to an unproven address must be smaller than the request, so the server cannot be
    // used to multiply traffic towards a forged sender.
    EXPECT_LT(answer->size(), netcode::kRequestBytes);

    Bytes valid = request_of(token(2, key));
    Bytes short_one(valid.begin(), valid.end() - 1);
    Bytes long_one = valid;
    long_one.push_back(0);
    Bytes wrong_version = valid;
    // The version text starts at byte 1, after the type, so index 11 is its character 10: "1.02"
    // becomes "1.32".
    wrong_version[11] = '3';
    Bytes flipped = request_of(token(3, key));
    // The private part fills bytes 54 to 1077, so this flips one bit inside it and its
    // authentication fails, while every public field stays valid.
    flipped[600] ^= 1;
    struct Case {
        const char* name;
        Bytes datagram;
    };
    // Same host but another port, so the token's address list does not contain this server.
    Address elsewhere = Address::parse("127.0.0.1:1").value();
    // Each entry breaks one property of a request that would otherwise be answered. The expired
    // token was made 400 s ago with a life of 300 s, so it ran out 100 s ago.
    std::vector<Case> refused = {
        {"1077 bytes", short_one},
        {"1079 bytes", long_one},
        {"wrong version info", wrong_version},
        {"wrong protocol id", request_of(token(4, key, kProtocol + 1))},
        {"expired token", request_of(token(5, key, kProtocol, wall_clock() - 400s))},
        {"wrong key", request_of(token(6, make_key(2)))},
        {"private token altered", flipped},
        {"token for another server", request_of(token(7, key, kProtocol, wall_clock(), elsewhere))},
        {"empty datagram", Bytes{}},
        {"one byte", Bytes{0}},
    };
    for (const Case& c : refused) {
        // A new socket for each case, so no late answer to an earlier datagram can be taken for an
        // answer to this one.
        auto fresh = UdpSocket::bind(loopback()).value();
        EXPECT_FALSE(exchange(fresh, c.datagram, kSilence).has_value()) << c.name;
    }

    // The same token from a second address is refused; from the first it is answered again.
    Bytes reused = request_of(token(8, key));
    auto first = UdpSocket::bind(loopback()).value();
    auto second = UdpSocket::bind(loopback()).value();
    // The first accepted request ties the token to the sender's address.
    EXPECT_TRUE(exchange(first, reused).has_value());
    EXPECT_FALSE(exchange(second, reused, kSilence).has_value())
        << "token reused from another address";
    // A repeat from the same address must work, since a client whose challenge was lost sends its
    // request again.
    EXPECT_TRUE(exchange(first, reused).has_value());
    // Several requests were answered by now, but a challenge alone takes no client slot; that
    // needs a valid response.
    EXPECT_EQ(server->connected_count(), 0u);
}

TEST_F(RawServer, OpenModeAcceptsAnyListedAddressButStillChecksTheRest) {
    start(std::nullopt);
    // Not the address of this server, so a server with a key would refuse the token, as the test
    // above shows.
    Address elsewhere = Address::parse("0.0.0.0:9").value();
    auto probe = UdpSocket::bind(loopback()).value();
    EXPECT_TRUE(
        exchange(probe, request_of(token(1, kOpenModeKey, kProtocol, wall_clock(), elsewhere))));
    auto other = UdpSocket::bind(loopback()).value();
    // Open mode still decrypts the private part, with the fixed kOpenModeKey, so a token sealed by
    // any other key fails.
    EXPECT_FALSE(exchange(other, request_of(token(2, make_key(9))), kSilence).has_value())
        << "wrong key";
    EXPECT_FALSE(
        exchange(other, request_of(token(3, kOpenModeKey, kProtocol + 1)), kSilence).has_value());
}

// The whole handshake by hand, then malformed datagrams of every size on the open mapping.
TEST_F(RawServer, HandshakeByHandAndMalformedPackets) {
    Key key = make_key(3);
    // A single slot, so that one finished handshake fills the server for the denial check further
    // down.
    start(key, 1);
    ConnectToken t = token(21, key);
    auto probe = UdpSocket::bind(loopback()).value();
    auto challenge_packet = exchange(probe, request_of(t));
    ASSERT_TRUE(challenge_packet.has_value());

    std::array<std::uint8_t, netcode::kMaxPacketBytes> scratch{}, out{};
    // Read as the client would: with the server-to-client key and the set of types a client
    // accepts. No replay state is passed, as only this one packet is read.
    auto challenge = netcode::read_packet(*challenge_packet, netcode::kClientAccepts, kProtocol,
                                          t.server_to_client_key, nullptr, scratch);
    ASSERT_TRUE(challenge.has_value());
    ASSERT_EQ(challenge->type, netcode::PacketType::Challenge);
    ASSERT_EQ(challenge->body.size(), 308u);
    // The response has to return these bytes unchanged, so they are kept for the good response and
    // the damaged one.
    Bytes challenge_body(challenge->body.begin(), challenge->body.end());

    // Seals a packet with the client's own key, so a refusal comes from the type, size or state
    // under test and not from a wrong key. Each call takes a new sequence number, so none is
    // dropped as a replay. The result is copied because the next call overwrites out.
    auto encrypt = [&](netcode::PacketType type, std::uint64_t seq, const Bytes& body) {
        std::size_t n =
            netcode::write_packet(type, seq, body, kProtocol, t.client_to_server_key, out);
        return Bytes(out.begin(), out.begin() + n);
    };
    struct Case {
        const char* name;
        Bytes datagram;
    };
    Bytes oversized(1301, 0x35);
    Bytes bad_response = encrypt(netcode::PacketType::Response, 1, challenge_body);
    // Byte 40 lies in the encrypted body, which starts at byte 2 after the prefix and one sequence
    // byte, so only authentication can notice the change.
    bad_response[40] ^= 1;
    // The first five are refused for raw size or because noise does not decrypt. The others,
    // except the damaged response, are correctly sealed and fail on body size, on direction, or
    // because the client has not connected yet.
    std::vector<Case> ignored = {
        {"0 bytes", {}},
        {"1 byte", {0x15}},
        {"17 bytes", Bytes(17, 0x15)},
        {"18 bytes of noise", Bytes(18, 0x15)},
        {"over 1300 bytes", oversized},
        {"response one byte short", encrypt(netcode::PacketType::Response, 2, Bytes(307))},
        {"keep-alive of 9 bytes", encrypt(netcode::PacketType::KeepAlive, 3, Bytes(9))},
        {"disconnect with a body", encrypt(netcode::PacketType::Disconnect, 4, Bytes(1))},
        {"challenge sent to a server", encrypt(netcode::PacketType::Challenge, 5, challenge_body)},
        {"response with a bad MAC", bad_response},
        {"payload before connecting", encrypt(netcode::PacketType::Payload, 6, Bytes{2})},
    };
    for (const Case& c : ignored) {
        EXPECT_FALSE(exchange(probe, c.datagram, kSilence).has_value()) << c.name;
        // Checked after every case, since a packet could take effect without being answered.
        EXPECT_EQ(server->connected_count(), 0u) << c.name;
    }

    // The same probe can still finish its handshake, so none of the packets above spoiled the
    // pending state.
    auto keep_alive = exchange(probe, encrypt(netcode::PacketType::Response, 7, challenge_body));
    ASSERT_TRUE(keep_alive.has_value());
    // Type 4, a keep-alive, is how the server confirms the connection.
    EXPECT_EQ(keep_alive->at(0) & 0x0f, 4);
    EXPECT_TRUE(server->is_connected(21));
    auto event = server->next_event();
    ASSERT_TRUE(event && event->kind == ServerEvent::Kind::ClientConnected);

    // Full: a second client is denied with a packet far smaller than its request.
    auto late = UdpSocket::bind(loopback()).value();
    ConnectToken other = token(22, key);
    auto denied = exchange(late, request_of(other));
    ASSERT_TRUE(denied.has_value());
    EXPECT_EQ(denied->at(0) & 0x0f, 1);
    // The smallest sealed packet: 1 prefix byte, 1 sequence byte, no body and a 16-byte MAC,
    // against 1078 bytes for the request.
    EXPECT_EQ(denied->size(), 18u);

    // A client id that is already connected gets no answer at all.
    auto twin = UdpSocket::bind(loopback()).value();
    // The server is still full, yet there is silence and no denial: the check for a connected id
    // comes before the check for a free slot. The token is newly made, so this is not the
    // token-reuse rule.
    EXPECT_FALSE(exchange(twin, request_of(token(21, key)), kSilence).has_value());
    EXPECT_EQ(server->connected_count(), 1u);

    EXPECT_FALSE(
        exchange(probe, encrypt(netcode::PacketType::Disconnect, 8, {}), kSilence).has_value());
    // An empty disconnect takes effect at once and is not acknowledged.
    EXPECT_FALSE(server->is_connected(21));
    event = server->next_event();
    ASSERT_TRUE(event && event->kind == ServerEvent::Kind::ClientDisconnected);
    EXPECT_EQ(event->reason.kind, DisconnectReason::Kind::DisconnectedByClient);
}

// An open server on loopback and a connected client whose token times out after 1 s.
class UdpTimeout : public ::testing::Test {
  protected:
    void SetUp() override {
        auto socket = UdpSocket::bind(loopback()).value();
        // Read before the move, because both the server's list and the client's connect data need
        // it.
        const Address address = socket.local_address().value();
        server = Server::create({wall_clock(), 4, kProtocol, {address}, std::nullopt},
                                channel_table(), std::move(socket))
                     .value();
        // The last value is the time-out in seconds that the client's token carries, short so the
        // tests need not wait long.
        OpenConnect connect{address, 99, {}, kProtocol, wall_clock(), 1};
        client =
            Client::open(connect, channel_table(), UdpSocket::bind(loopback()).value()).value();
        // A fatal failure here keeps the test body from running, so each test can rely on an
        // established connection.
        ASSERT_TRUE(
            test::pump_until(*server, {client.get()}, [&] { return client->is_connected(); }));
    }

    std::unique_ptr<Server> server;
    std::unique_ptr<Client> client;
};

TEST_F(UdpTimeout, ServerDropsASilentClientAfterTheTokenTimeout) {
    // Takes the connect event off the queue, so the next event is the one the time-out produces.
    ASSERT_EQ(server->next_event()->kind, ServerEvent::Kind::ClientConnected);
    auto silent_from = std::chrono::steady_clock::now();
    // The client object lives on but is not pumped. It sends neither keep-alives nor a disconnect
    // packet, so only the time-out can end the connection.
    ASSERT_TRUE(test::pump_until(*server, {}, [&] { return !server->is_connected(99); }));
    std::chrono::duration<double> waited = std::chrono::steady_clock::now() - silent_from;
    EXPECT_GE(waited.count(), 0.75);  // less one keep-alive interval and slow loops
    auto event = server->next_event();
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->reason.kind, DisconnectReason::Kind::Timeout);
}

// Stepped by hand because pump_until would also run the server. The server's socket stays open, so
// the client's packets vanish unanswered and cause no socket error.
TEST_F(UdpTimeout, ClientGivesUpOnASilentServer) {
    auto start = std::chrono::steady_clock::now();
    auto last = start;
    // The 3 s limit ends the loop if the time-out never fires; the state check below then fails.
    while (!client->is_disconnected() && std::chrono::steady_clock::now() - start < 3s) {
        auto now = std::chrono::steady_clock::now();
        client->update(now - last);
        last = now;
        ASSERT_TRUE(client->receive_packets().ok());
        client->send_packets();
        std::this_thread::sleep_for(2ms);
    }
    // A separate state from a failed handshake: the time-out came after the client was connected.
    EXPECT_EQ(client->state(), ClientState::ConnectionTimedOut);
    EXPECT_EQ(client->disconnect_reason()->kind, DisconnectReason::Kind::Timeout);
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
              0.75);
}

}  // namespace
}  // namespace transport
