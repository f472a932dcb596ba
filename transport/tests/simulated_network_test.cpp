// Delivery guarantees, large messages, memory limits and hostile peers over the simulator.

#include <gtest/gtest.h>

#include <map>
#include <numeric>
#include <set>

#include "netcode.hpp"
#include "support.hpp"
#include "transport/simulator.hpp"

namespace transport {
namespace {

using namespace std::chrono_literals;
// Runs a server and its clients over a simulated network and checks delivery, memory limits,
// handshakes, and behaviour under floods, replays and malformed packets. World holds the
// simulator, the server and the clients, and its step moves them together through one 10 ms tick:
// network first, then the clients' receives, the server's receives, events and sends, and last the
// clients' sends. Tests queue messages and then call run_until, whose predicate often drains
// received messages as well as testing for the end. Numbered messages derive their bytes from
// their number, so a receiver can check both which message came and whether it is intact.
constexpr std::uint64_t kProtocol = 29;
constexpr double kStart = 1.7e9;
constexpr std::chrono::duration<double> kTick = 10ms;

Address addr(const char* text) {
    return Address::parse(text).value();
}

// Records every datagram a client sends, for replay.
class TapLink final : public DatagramLink {
  public:
    TapLink(std::unique_ptr<DatagramLink> inner, std::vector<Bytes>& sent)
        : inner_(std::move(inner)), sent_(sent) {}
    platform::Result<std::optional<UdpSocket::Received>> receive(
        std::span<std::uint8_t> buffer) override {
        return inner_->receive(buffer);
    }
    platform::Result<void> send(const Address& to, std::span<const std::uint8_t> data) override {
        // The copy is taken before the datagram is passed on, so it is recorded even if the
        // network below then loses it.
        sent_.emplace_back(data.begin(), data.end());
        return inner_->send(to, data);
    }

  private:
    std::unique_ptr<DatagramLink> inner_;
    std::vector<Bytes>& sent_;
};

// Drops everything sent while the gate is closed.
class GateLink final : public DatagramLink {
  public:
    GateLink(std::unique_ptr<DatagramLink> inner, const bool& closed)
        : inner_(std::move(inner)), closed_(closed) {}
    platform::Result<std::optional<UdpSocket::Received>> receive(
        std::span<std::uint8_t> buffer) override {
        return inner_->receive(buffer);
    }
    platform::Result<void> send(const Address& to, std::span<const std::uint8_t> data) override {
        // A closed gate still reports success, so the client sees silent loss and not a failed
        // send. Only the outgoing direction is cut; receive keeps passing datagrams through.
        if (closed_)
            return {};
        return inner_->send(to, data);
    }

  private:
    std::unique_ptr<DatagramLink> inner_;
    const bool& closed_;
};

// One server and its clients on a shared simulated clock that moves only in step. Member order
// matters: server_address is ready before the constructor uses it, and sim is destroyed after the
// server and clients whose links came from it. Tests pass a key when their clients join with
// tokens and none when they join open.
struct World {
    explicit World(LinkConditions conditions, std::optional<Key> key = std::nullopt,
                   ConnectionConfig config = test::channel_table(), std::uint64_t seed = 12345,
                   std::size_t max_clients = 16)
        : sim(seed, conditions), key(key), config(config) {
        ServerSetup setup{
            std::chrono::duration<double>(kStart), max_clients, kProtocol, {server_address}, key};
        server = Server::create_on_link(setup, config, sim.endpoint(server_address)).value();
    }

    Client& add_open_client(ClientId id, std::vector<Bytes>* tap = nullptr,
                            const bool* gate_closed = nullptr) {
        Address address = addr(("10.0.0." + std::to_string(clients.size() + 2) + ":5000").c_str());
        std::unique_ptr<DatagramLink> link = sim.endpoint(address);
        if (tap != nullptr)
            link = std::make_unique<TapLink>(std::move(link), *tap);
        // With both options given, the gate wraps the tap, so datagrams dropped by a closed gate
        // are not recorded.
        if (gate_closed != nullptr)
            link = std::make_unique<GateLink>(std::move(link), *gate_closed);
        // A client that joins late starts at the current simulated time, not at kStart, so its
        // clock agrees with the server's: after 20 ticks it starts at kStart + 0.2.
        OpenConnect connect{
            server_address, id, {}, kProtocol, std::chrono::duration<double>(kStart + elapsed)};
        clients.push_back(Client::open_on_link(connect, config, std::move(link)).value());
        client_addresses.push_back(address);
        return *clients.back();
    }

    Client& add_secure_client(const ConnectToken& token) {
        Address address = addr(("10.0.0." + std::to_string(clients.size() + 2) + ":5000").c_str());
        SecureConnect connect{token, std::chrono::duration<double>(kStart + elapsed)};
        clients.push_back(Client::secure_on_link(connect, config, sim.endpoint(address)).value());
        client_addresses.push_back(address);
        return *clients.back();
    }

    void step() {
        // The network moves before anyone receives, so datagrams that fall due in this tick are
        // read in this tick. Whatever is sent at the end of the step has to wait for a later one.
        sim.advance(kTick);
        elapsed += kTick.count();
        for (auto& client : clients) {
            client->update(kTick);
            // A failed ASSERT leaves only step, not the test that called it: the test is marked as
            // failed but its loop goes on.
            ASSERT_TRUE(client->receive_packets().ok());
        }
        server->update(kTick);
        ASSERT_TRUE(server->receive_packets().ok());
        // Events pile up over the whole life of the World and are not cleared, which is why tests
        // look at events.back() for the latest one. An event raised between steps shows up here
        // only after the next step.
        while (auto event = server->next_event())
            events.push_back(*event);
        server->send_packets();
        for (auto& client : clients)
            client->send_packets();
    }

    // Steps until done() or the simulated limit; true when done.
    bool run_until(const std::function<bool()>& done, double seconds = 60) {
        // The predicate runs before each step and once more after the last, so it may have side
        // effects such as sending or draining, but must tolerate being called again. One that
        // returns false at every call makes the run last its full time: 0.2 s is about 20 steps.
        for (double t = 0; t < seconds; t += kTick.count()) {
            if (done())
                return true;
            step();
        }
        return done();
    }

    bool connect_all() {
        // Asks only the clients' side whether the connection stands, and is true at once when
        // there are no clients.
        return run_until([&] {
            return std::all_of(clients.begin(), clients.end(),
                               [](auto& c) { return c->is_connected(); });
        });
    }

    Address server_address = addr("10.0.0.1:40000");
    NetworkSimulator sim;
    std::optional<Key> key;
    ConnectionConfig config;
    std::unique_ptr<Server> server;
    // Held by pointer so that the references returned by the add functions stay valid when the
    // vector grows.
    std::vector<std::unique_ptr<Client>> clients;
    // Runs parallel to clients: entry i is the address of client i, which lets a test inject
    // datagrams that seem to come from it.
    std::vector<Address> client_addresses;
    std::vector<ServerEvent> events;
    double elapsed = 0;
};

// A message whose first four bytes carry its number; sizes vary to mix whole and sliced ones.
SharedBytes numbered(std::uint32_t n, std::size_t size) {
    // At least four bytes, so the number always fits. The pattern fills the whole buffer first and
    // the number then overwrites its start, lowest byte first: n = 258 gives 2, 1, 0, 0.
    Bytes bytes(std::max<std::size_t>(size, 4));
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 31 + n);
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<std::uint8_t>(n >> (8 * i));
    return share(std::move(bytes));
}
// Reverses the first four bytes written by numbered: 2, 1, 0, 0 gives 2 + 256 = 258. The message
// must hold at least four bytes.
std::uint32_t number_of(const Bytes& bytes) {
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i)
        n |= std::uint32_t{bytes[i]} << (8 * i);
    return n;
}
// Every tenth message is large and the rest are small: 10 gives 3010 bytes, 11 gives 31, and the
// small ones never exceed 219. Receivers call this again to work out the size a message should
// have.
std::size_t size_for(std::uint32_t n) {
    return n % 10 == 0 ? 3000 + n : 20 + n % 200;
}

const LinkConditions kHostile{0.25, 0.05, 0.05, 5ms, 5ms, 30ms};

// The parameter seeds the simulator, so each test of this suite runs once per seed listed in the
// instantiation below, with a different pattern of losses and delays.
class SeededNetwork : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(SeededNetwork, ChannelsKeepTheirGuaranteesUnderLossDuplicationAndReordering) {
    World world(kHostile, std::nullopt, test::channel_table(), GetParam());
    Client& client = world.add_open_client(77);
    ASSERT_TRUE(world.connect_all());

    constexpr std::uint32_t kCount = 300;
    for (std::uint32_t n = 0; n < kCount; ++n) {
        for (std::uint8_t channel : {0, 1, 2, 3, 4}) {
            client.send_message(channel, numbered(n, size_for(n)));
            world.server->send_message(77, channel, numbered(n, size_for(n)));
        }
        // Stepping at every tenth number spreads the queueing over 30 ticks, so new messages mix
        // with traffic and acknowledgements already under way.
        if (n % 10 == 0)
            world.step();
    }

    std::map<std::uint8_t, std::vector<std::uint32_t>> at_server, at_client;
    auto drain = [&] {
        for (std::uint8_t channel : {0, 1, 2, 3, 4}) {
            while (auto m = world.server->receive_message(77, channel)) {
                // The expected message is rebuilt from the received number alone, so a cut,
                // damaged or wrongly joined message fails here even though its number is readable.
                EXPECT_EQ(*m, *numbered(number_of(*m), size_for(number_of(*m))));
                at_server[channel].push_back(number_of(*m));
            }
            while (auto m = client.receive_message(channel)) {
                EXPECT_EQ(*m, *numbered(number_of(*m), size_for(number_of(*m))));
                at_client[channel].push_back(number_of(*m));
            }
        }
        // Only channels 0 and 1 promise that everything arrives. Waiting for full counts on the
        // others might never end, since lost messages there are not made up for.
        return at_server[0].size() == kCount && at_server[1].size() == kCount &&
               at_client[0].size() == kCount && at_client[1].size() == kCount;
    };
    ASSERT_TRUE(world.run_until(drain)) << at_server[0].size() << " " << at_client[0].size();
    // One more second lets late and duplicated datagrams come in, so a channel that delivered
    // something twice would show it in the counts below.
    world.run_until([] { return false; }, 1.0);
    drain();

    for (auto* received : {&at_server, &at_client}) {
        std::vector<std::uint32_t> in_order(kCount);
        std::iota(in_order.begin(), in_order.end(), 0u);
        // Channel 0 must match in order as it arrived. Channel 1 is sorted before the comparison,
        // so it may arrive in any order but with nothing missing or repeated.
        EXPECT_EQ((*received)[0], in_order);
        std::vector<std::uint32_t> unordered = (*received)[1];
        std::sort(unordered.begin(), unordered.end());
        EXPECT_EQ(unordered, in_order);
        for (std::uint8_t channel : {2, 3, 4}) {
            // A set drops repeats, so equal sizes mean that no message came twice. More than 75 of
            // the 300 must arrive, a loose bound that still catches a channel that has nearly
            // stopped.
            std::set<std::uint32_t> unique((*received)[channel].begin(),
                                           (*received)[channel].end());
            EXPECT_EQ(unique.size(), (*received)[channel].size())
                << "duplicate on " << int(channel);
            EXPECT_LE(unique.size(), kCount);
            EXPECT_GT(unique.size(), kCount / 4) << "channel " << int(channel) << " lost too much";
        }
    }
    EXPECT_TRUE(client.is_connected());
    EXPECT_GT(world.sim.counts().lost, 0u);
    EXPECT_GT(world.sim.counts().duplicated, 0u);
    auto info = world.server->network_info(77).value();
    EXPECT_GT(info.packet_loss, 0.05);
    EXPECT_LT(info.packet_loss, 0.6);
    EXPECT_GT(info.rtt_seconds, 0.005);
    EXPECT_GT(info.bytes_sent_per_second, 0.0);
}

// The client's acknowledgements (and everything else it sends) are lost for two seconds on a
// network that also loses, duplicates and reorders: the server keeps resending, the client
// delivers each message once, and the channels drain once acknowledgements get through.
TEST_P(SeededNetwork, ReliableMessagesOutliveAnOutageOfTheirAcknowledgements) {
    World world(LinkConditions{0.1, 0.05, 0.1, 5ms, 5ms, 30ms}, std::nullopt, test::channel_table(),
                GetParam());
    bool gate_closed = false;
    Client& client = world.add_open_client(21, nullptr, &gate_closed);
    ASSERT_TRUE(world.connect_all());
    // The gate closes only after connecting, because the handshake needs the client's own
    // datagrams to reach the server.
    gate_closed = true;
    constexpr std::uint32_t kCount = 60;
    for (std::uint32_t n = 0; n < kCount; ++n) {
        world.server->send_message(21, 0, numbered(n, size_for(n)));
        world.server->send_message(21, 1, numbered(n, size_for(n)));
    }
    std::vector<std::uint32_t> ordered, unordered;
    auto drain = [&] {
        while (auto m = client.receive_message(0))
            ordered.push_back(number_of(*m));
        while (auto m = client.receive_message(1))
            unordered.push_back(number_of(*m));
        return false;
    };
    world.run_until(drain, 2.0);
    // The exact count also rules out repeats: the server keeps resending what it has no
    // acknowledgement for, and the client must not deliver those copies again.
    EXPECT_EQ(ordered.size(), kCount) << "delivered while every acknowledgement was lost";
    // Delivered but unacknowledged messages still take up the sender's memory, so less than the
    // full 5 MiB is free.
    EXPECT_LT(*world.server->channel_available_memory(21, 0), 5u * 1024 * 1024);

    gate_closed = false;
    // Both channels having their whole limit free again means that every message was acknowledged.
    // Draining goes on meanwhile, so a message delivered again after the outage would land in the
    // vectors and break the comparisons below.
    ASSERT_TRUE(world.run_until(
        [&] {
            drain();
            return world.server->channel_available_memory(21, 0) == 5u * 1024 * 1024 &&
                   world.server->channel_available_memory(21, 1) == 256u * 1024;
        },
        5.0));
    std::vector<std::uint32_t> in_order(kCount);
    std::iota(in_order.begin(), in_order.end(), 0u);
    EXPECT_EQ(ordered, in_order);
    std::sort(unordered.begin(), unordered.end());
    EXPECT_EQ(unordered, in_order);
    EXPECT_TRUE(client.is_connected());
    EXPECT_TRUE(world.server->is_connected(21));
}

// Both ends stream unreliable media: acknowledgements travel inside it, and ack-only packets
// stay rare even with loss, duplication and reordering.
TEST_P(SeededNetwork, MediaBothWaysCarriesTheAcknowledgements) {
    World world(kHostile, std::nullopt, test::channel_table(), GetParam());
    Client& client = world.add_open_client(22);
    ASSERT_TRUE(world.connect_all());
    SharedBytes voice = share(Bytes(80, 7));
    // Taken after the handshake and subtracted later, so the figures cover only the streaming.
    PacketCounts before = client.packet_counts();
    // Three seconds are about 300 ticks, and each end queues one 80-byte message per tick; hence
    // the bound of 250 datagrams sent, a little below one per tick.
    world.run_until(
        [&] {
            client.send_message(2, voice);
            world.server->send_message(22, 2, voice);
            while (client.receive_message(2)) {
            }
            while (world.server->receive_message(22, 2)) {
            }
            return false;
        },
        3.0);
    PacketCounts after = client.packet_counts();
    std::uint64_t sent = after.datagrams_sent - before.datagrams_sent;
    std::uint64_t ack_only = after.ack_only_sent - before.ack_only_sent;
    EXPECT_GT(sent, 250u);
    // Fewer than one datagram in twenty may be ack-only: out of 300 sent, at most 14.
    EXPECT_LT(ack_only * 20, sent) << ack_only << " of " << sent;
    EXPECT_GT(after.datagrams_received - before.datagrams_received, 150u);
    auto info = world.server->network_info(22).value();
    EXPECT_GT(info.rtt_seconds, 0.005);
    EXPECT_LT(info.rtt_seconds, 0.1);
    EXPECT_GT(info.packet_loss, 0.1);
}

INSTANTIATE_TEST_SUITE_P(Seeds, SeededNetwork, ::testing::Values(1, 2, 3));

TEST(SimulatedNetwork, LargestMessageArrivesIntactThroughLoss) {
    World world(kHostile);
    Client& client = world.add_open_client(5);
    ASSERT_TRUE(world.connect_all());
    // 1 MiB plus 1,024 bytes, well inside the 5 MiB that channel 0 may hold.
    Bytes image(1'049'600);
    // Each byte is taken from bits 13 to 20 of the product, a pattern that repeats only after 2^21
    // positions, more than the image is long. This helps slices put back in the wrong place to
    // show up.
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
    SharedBytes shared = share(image);
    client.send_message(0, shared);
    world.server->send_message(5, 0, shared);
    std::optional<Bytes> at_server, at_client;
    ASSERT_TRUE(world.run_until([&] {
        // Each side stops asking once it has its message, so a later empty result cannot overwrite
        // it while the other side is still waiting.
        if (!at_server)
            at_server = world.server->receive_message(5, 0);
        if (!at_client)
            at_client = client.receive_message(0);
        return at_server && at_client;
    }));
    EXPECT_EQ(*at_server, image);
    EXPECT_EQ(*at_client, image);
    // Every byte acknowledged: the channel is empty again.
    ASSERT_TRUE(world.run_until([&] {
        return world.server->channel_available_memory(5, 0) == 5u * 1024 * 1024 &&
               client.channel_available_memory(0) == 5u * 1024 * 1024;
    }));
}

// A sender that keeps its ordered channel full never overruns the receiver, which must hold
// messages that arrived ahead of a late one.
TEST(SimulatedNetwork, FullOrderedChannelUnderLossStaysWithinTheReceiversLimit) {
    World world(LinkConditions{0.1, 0.0, 0.1, 5ms, 5ms, 30ms});
    Client& client = world.add_open_client(8);
    ASSERT_TRUE(world.connect_all());
    constexpr std::uint32_t kCount = 8;
    constexpr std::size_t kSize = 1'000'000;
    std::uint32_t queued = 0;
    std::vector<std::uint32_t> received;
    ASSERT_TRUE(world.run_until([&] {
        // Queues only what fits, since going over a reliable channel's limit ends the connection.
        // At most five messages of 1,000,000 bytes fit into 5 MiB (5,242,880 bytes), so the
        // remaining ones wait until acknowledgements free memory.
        while (queued < kCount && client.channel_available_memory(0) >= kSize) {
            client.send_message(0, numbered(queued++, kSize));
        }
        while (auto m = world.server->receive_message(8, 0))
            received.push_back(number_of(*m));
        // A disconnect also ends the run, so a failure is reported by the check below at once and
        // not after the 60 s limit.
        return received.size() == kCount || client.is_disconnected();
    }));
    EXPECT_TRUE(client.is_connected());
    std::vector<std::uint32_t> in_order(kCount);
    std::iota(in_order.begin(), in_order.end(), 0u);
    EXPECT_EQ(received, in_order);
}

TEST(SimulatedNetwork, ReliableChannelOverItsLimitEndsTheConnection) {
    World world(LinkConditions{});
    Client& first = world.add_open_client(1);
    Client& second = world.add_open_client(2);
    ASSERT_TRUE(world.connect_all());

    // Server side: 6 x 1 MiB on channel 0 (limit 5 MiB) before any can be acknowledged.
    SharedBytes mib = share(Bytes(1024 * 1024, 0xab));
    // Five messages fill the 5 MiB exactly and the sixth goes over. No step runs in between, so
    // nothing can be acknowledged, and the connection is closed inside send_message itself.
    for (int i = 0; i < 6; ++i)
        world.server->send_message(1, 0, mib);
    EXPECT_FALSE(world.server->is_connected(1));
    EXPECT_EQ(world.server->connected_clients(), std::vector<ClientId>{2});
    // The event already waits in the server; it takes a step to move it into world.events.
    world.step();
    ASSERT_FALSE(world.events.empty());
    const ServerEvent& event = world.events.back();
    EXPECT_EQ(event.kind, ServerEvent::Kind::ClientDisconnected);
    EXPECT_EQ(event.client_id, 1u);
    EXPECT_EQ(event.reason.kind, DisconnectReason::Kind::SendChannelError);
    EXPECT_EQ(event.reason.channel, 0);
    EXPECT_EQ(event.reason.channel_error, ChannelError::ReliableChannelMaxMemoryReached);
    ASSERT_TRUE(world.run_until([&] { return first.is_disconnected(); }, 1.0));
    // The peer learns only that the server ended the connection. The channel error that caused it
    // stays in the server's own event, and the same holds the other way round for the second
    // client.
    EXPECT_EQ(first.disconnect_reason()->kind, DisconnectReason::Kind::DisconnectedByServer);

    // Client side: channel 1 holds 256 KiB.
    for (int i = 0; i < 5; ++i)
        second.send_message(1, share(Bytes(60 * 1024)));
    // Four messages take 240 KiB and fit into 256 KiB; the fifth would bring the total to 300 KiB.
    ASSERT_TRUE(second.is_disconnected());
    EXPECT_EQ(second.disconnect_reason()->short_form(),
              "SendChannelError { channel_id: 1, error: ReliableChannelMaxMemoryReached }");
    ASSERT_TRUE(world.run_until([&] { return world.server->connected_count() == 0; }, 1.0));
    EXPECT_EQ(world.events.back().reason.kind, DisconnectReason::Kind::DisconnectedByClient);
}

TEST(SimulatedNetwork, UnreliableMessagesOverTheLimitOrBudgetAreDropped) {
    World world(LinkConditions{}, std::nullopt, test::channel_table(10'000));
    Client& client = world.add_open_client(3);
    ASSERT_TRUE(world.connect_all());
    // Channel 2 holds 512 KiB: the 6th 100 KiB message finds it full.
    for (int i = 0; i < 6; ++i)
        world.server->send_message(3, 2, share(Bytes(100 * 1024)));
    EXPECT_LT(*world.server->channel_available_memory(3, 2), 100u * 1024);
    // The budget of 10,000 bytes per send step passes none of them; small ones pass.
    world.server->send_message(3, 2, share(Bytes(4000)));
    // Five large messages leave 12 KiB (12,288 bytes) free, and the three small ones need 12,000.
    // All of them fit, so it is the send budget and not the memory limit that decides which get
    // through.
    world.server->send_message(3, 2, share(Bytes(4000)));
    world.server->send_message(3, 2, share(Bytes(4000)));
    world.step();
    // One step empties the channel whether or not its messages were sent: an unreliable message
    // that misses the budget is dropped, not kept for the next step.
    EXPECT_EQ(*world.server->channel_available_memory(3, 2), 512u * 1024);
    int received = 0;
    world.run_until(
        [&] {
            while (client.receive_message(2))
                ++received;
            return false;
        },
        0.5);
    // Two messages of 4,000 bytes fit the budget of 10,000; a third would make 12,000.
    EXPECT_EQ(received, 2);
    EXPECT_TRUE(client.is_connected());
}

TEST(SimulatedNetwork, PartsOfOneSharedBufferTravelAsSeparateMessages) {
    World world(LinkConditions{});
    Client& client = world.add_open_client(4);
    ASSERT_TRUE(world.connect_all());
    Bytes frame(5000);
    for (std::size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<std::uint8_t>(i % 251);
    SharedBytes shared = share(frame);
    client.send_message_part(0, shared, 100, 3000);  // sliced
    client.send_message_part(3, shared, 0, 1000);
    // An empty part is a valid message and must arrive as an empty one, as the expected list
    // shows.
    client.send_message_part(3, shared, 1000, 0);
    client.send_message_part(3, shared, 4000, 1001);  // past the end: dropped
    // 4000 + 1000 ends exactly at the buffer's 5,000 bytes and is accepted, while one byte more,
    // just above, is not. The refused part does not end the connection either.
    client.send_message_part(3, shared, 4000, 1000);
    std::vector<Bytes> video;
    std::optional<Bytes> control;
    world.run_until(
        [&] {
            while (auto m = world.server->receive_message(4, 3))
                video.push_back(*m);
            if (!control)
                control = world.server->receive_message(4, 0);
            return false;
        },
        0.3);
    ASSERT_TRUE(control.has_value());
    EXPECT_EQ(*control, Bytes(frame.begin() + 100, frame.begin() + 3100));
    std::vector<Bytes> expected = {Bytes(frame.begin(), frame.begin() + 1000), Bytes{},
                                   Bytes(frame.begin() + 4000, frame.end())};
    EXPECT_EQ(video, expected);
    EXPECT_TRUE(client.is_connected());
}

TEST(SimulatedNetwork, AReceivingOnlyClientStillSeesItsLoss) {
    // The client queues no messages of its own, so its loss figure has to come from what it
    // receives. The bounds of 0.1 and 0.35 leave room around the configured 0.2 for chance.
    World world(LinkConditions{.loss = 0.2});
    Client& client = world.add_open_client(6);
    ASSERT_TRUE(world.connect_all());
    SharedBytes chunk = share(Bytes(500, 1));
    world.run_until(
        [&] {
            for (int i = 0; i < 5; ++i)
                world.server->send_message(6, 3, chunk);
            while (client.receive_message(3)) {
            }
            return false;
        },
        5.0);
    EXPECT_GT(client.network_info().packet_loss, 0.1);
    EXPECT_LT(client.network_info().packet_loss, 0.35);
    // Five chunks of 500 bytes per 10 ms tick make 250,000 bytes a second before loss, so this
    // bound is far below the expected rate.
    EXPECT_GT(client.network_info().bytes_received_per_second, 50'000.0);
}

// Open mode lets anyone make tokens; a flood of requests must not lock out a real client.
TEST(SimulatedNetwork, RequestFloodDoesNotLockOutAClient) {
    // The last two arguments are the seed and the client limit: a single place, with 50 requests
    // competing for it.
    World world(LinkConditions{}, std::nullopt, test::channel_table(), 1, 1);
    for (int i = 0; i < 50; ++i) {
        auto token = ConnectToken::generate(std::chrono::duration<double>(kStart), kProtocol, 300,
                                            1000 + i, 15, {world.server_address}, {}, kOpenModeKey)
                         .value();
        auto request = netcode::write_request(token.protocol_id, token.expire_timestamp,
                                              token.nonce, token.private_data);
        // Each request gets its own source address. No endpoint exists there, so nobody answers
        // the server and none of these handshakes can complete.
        Address from = addr(("10.9." + std::to_string(i) + ".1:7").c_str());
        world.sim.inject(from, world.server_address, request);
    }
    // The server takes in the flood before the real client exists, so the client meets whatever
    // state the requests left behind.
    world.step();
    Client& client = world.add_open_client(5);
    EXPECT_TRUE(world.run_until([&] { return client.is_connected(); }, 5.0));
}

// 30,000 valid-looking requests a second from 5,000 addresses, far more than the clients the
// server takes: real clients joining meanwhile still get their handshakes through.
TEST(SimulatedNetwork, SustainedRequestFloodFromManyAddressesLetsRealClientsJoin) {
    World world(LinkConditions{}, std::nullopt, test::channel_table(), 1, 16);
    constexpr int kAddresses = 5000;
    constexpr int kPerTick = 300;  // 30,000 a second at 10 ms a tick
    std::vector<Bytes> requests;
    std::vector<Address> sources;
    for (int i = 0; i < kAddresses; ++i) {
        auto token =
            ConnectToken::generate(std::chrono::duration<double>(kStart), kProtocol, 300,
                                   100'000 + i, 15, {world.server_address}, {}, kOpenModeKey)
                .value();
        auto request = netcode::write_request(token.protocol_id, token.expire_timestamp,
                                              token.nonce, token.private_data);
        requests.emplace_back(request.begin(), request.end());
        sources.push_back(
            addr(("10." + std::to_string(100 + i / 250) + "." + std::to_string(i % 250) + ".1:7")
                     .c_str()));
    }
    int next = 0;
    // The position in next carries over between calls, so the flood walks through all addresses in
    // about 17 ticks and then starts again.
    auto flood = [&] {
        for (int i = 0; i < kPerTick; ++i, next = (next + 1) % kAddresses)
            world.sim.inject(sources[next], world.server_address, requests[next]);
    };
    // 20 ticks inject 6,000 requests, so each address has asked at least once before the first
    // real client joins.
    for (int t = 0; t < 20; ++t) {
        flood();
        world.step();
    }
    for (ClientId id = 1; id <= 10; ++id)
        world.add_open_client(id);
    int connected = 0;
    world.run_until(
        [&] {
            // The flood goes on in each tick while the clients connect, not only before.
            flood();
            connected = static_cast<int>(std::count_if(world.clients.begin(), world.clients.end(),
                                                       [](auto& c) { return c->is_connected(); }));
            return connected == 10;
        },
        5.0);
    // One of the ten may still be waiting when the five seconds are over; the result of run_until
    // is left unchecked for that reason.
    EXPECT_GE(connected, 9);
}

TEST(SimulatedNetwork, ReplayedPacketsAreIgnored) {
    World world(LinkConditions{});
    std::vector<Bytes> sent;
    // The tap is in place from the start, so the recording holds the handshake datagrams as well
    // as the messages.
    Client& client = world.add_open_client(9, &sent);
    ASSERT_TRUE(world.connect_all());
    for (std::uint32_t n = 0; n < 20; ++n)
        client.send_message(2, numbered(n, 50));
    world.step();
    int received = 0;
    // Counts what arrives; never done, so each run lasts its 0.2 s.
    auto count_received = [&] {
        while (world.server->receive_message(9, 2))
            ++received;
        return false;
    };
    world.run_until(count_received, 0.2);
    // All 20 must have arrived before the replay; otherwise a replayed datagram could deliver a
    // message for the first time and blur the result.
    ASSERT_EQ(received, 20);
    // The copies carry the client's own address, so the server cannot tell them apart by their
    // source.
    for (const Bytes& packet : sent)
        world.sim.inject(world.client_addresses[0], world.server_address, packet);
    world.run_until(count_received, 0.2);
    EXPECT_EQ(received, 20);
    EXPECT_TRUE(world.server->is_connected(9));
    // The replayed connection requests must not have opened a second connection either.
    EXPECT_EQ(world.server->connected_count(), 1u);
}

// A peer with valid keys that sends broken channel data is dropped; others stay.
TEST(SimulatedNetwork, GarbageInsideValidEncryptionDisconnectsOnlyThatPeer) {
    Key key{};
    key[0] = 1;
    struct Case {
        const char* name;
        Bytes body;
        DisconnectReason expected;
    };
    // Channel packet: kind, sequence, ack count, then the contents.
    std::vector<Case> cases = {
        {"slice index past count",
         {1, 200, 1, 0, 0, 0, 5, 3, 1, 2, 3},
         {DisconnectReason::Kind::ReceiveChannelError, 0, ChannelError::InvalidSliceMessage}},
        {"short middle slice",
         {1, 200, 1, 0, 0, 0, 0, 3, 1, 2, 3},
         {DisconnectReason::Kind::ReceiveChannelError, 0, ChannelError::InvalidSliceMessage}},
        {"unknown channel",
         {0, 200, 1, 0, 9, 1, 7},
         {DisconnectReason::Kind::UnknownChannel, 9, {}}},
        {"length past end",
         {0, 200, 1, 0, 2, 50, 1},
         {DisconnectReason::Kind::PacketDecodeError, 0, {}}},
        {"unknown packet kind", {7, 1}, {DisconnectReason::Kind::PacketDecodeError, 0, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh World for each case, because the faulty peer is disconnected every time.
        World world(LinkConditions{}, key);
        auto token = ConnectToken::generate(std::chrono::duration<double>(kStart), kProtocol, 300,
                                            11, 15, {world.server_address}, {}, key)
                         .value();
        auto other = ConnectToken::generate(std::chrono::duration<double>(kStart), kProtocol, 300,
                                            12, 15, {world.server_address}, {}, key)
                         .value();
        world.add_secure_client(token);
        world.add_secure_client(other);
        ASSERT_TRUE(world.connect_all());
        std::array<std::uint8_t, netcode::kMaxPacketBytes> out{};
        // The packet is encrypted with the key from client 11's own token, so it passes decryption
        // and its body reaches the channel layer. The sequence number lies far above what the
        // client has used so far, so the packet is not dropped as a replay.
        std::size_t size = netcode::write_packet(netcode::PacketType::Payload, 1'000'000, c.body,
                                                 kProtocol, token.client_to_server_key, out);
        // Index 0 is the client added first, with id 11; the source address ties the packet to its
        // connection.
        world.sim.inject(world.client_addresses[0], world.server_address,
                         std::span<const std::uint8_t>(out.data(), size));
        world.step();
        EXPECT_FALSE(world.server->is_connected(11));
        EXPECT_TRUE(world.server->is_connected(12));
        ASSERT_FALSE(world.events.empty());
        EXPECT_EQ(world.events.back().client_id, 11u);
        EXPECT_EQ(world.events.back().reason.short_form(), c.expected.short_form());
        // Gives the disconnect time to reach client 11, and client 12 time to show any harm done
        // to it.
        world.run_until([] { return false; }, 0.3);
        EXPECT_TRUE(world.clients[1]->is_connected());
        EXPECT_TRUE(world.clients[0]->is_disconnected());
    }
}

TEST(SimulatedNetwork, HandshakeSurvivesHeavyLossAndMessagesWaitForIt) {
    World world(LinkConditions{0.5, 0.1, 0.2, 20ms, 10ms, 30ms});
    Client& client = world.add_open_client(33);
    client.send_message(0, share({1, 2, 3}));  // queued before the connection exists
    EXPECT_EQ(client.state(), ClientState::SendingConnectionRequest);
    std::optional<Bytes> got;
    ASSERT_TRUE(world.run_until([&] {
        // The run ends at the first message, so got is not overwritten after it has been filled.
        got = world.server->receive_message(33, 0);
        return got.has_value();
    }));
    EXPECT_EQ(*got, (Bytes{1, 2, 3}));
}

TEST(SimulatedNetwork, ClientWithoutServerTimesOut) {
    // Every datagram is lost, so the client never gets past its connection request, which is the
    // state the timeout must name.
    World world(LinkConditions{.loss = 1.0});
    Client& client = world.add_open_client(1);
    // The 20 simulated seconds must be longer than the client's own timeout, or the run would end
    // first.
    ASSERT_TRUE(world.run_until([&] { return client.is_disconnected(); }, 20));
    EXPECT_EQ(client.state(), ClientState::ConnectionRequestTimedOut);
    EXPECT_EQ(client.disconnect_reason()->kind, DisconnectReason::Kind::Timeout);
}

}  // namespace
}  // namespace transport
