// Arbitrary datagrams at a server (with one connected client) and at that client.

#include <chrono>
#include <cstdint>
#include <memory>

#include "netcode.hpp"
#include "transport/client.hpp"
#include "transport/server.hpp"
#include "transport/simulator.hpp"

namespace {

using namespace transport;
using namespace std::chrono_literals;

// Both ends are built from this one table, and it lists the same channels for both directions, so
// server and client agree on every channel's number and delivery.
ConnectionConfig channel_table() {
    std::vector<ChannelConfig> channels = {
        {0, Delivery::ReliableOrdered, 200ms, 5 * 1024 * 1024},
        {1, Delivery::ReliableUnordered, 100ms, 256 * 1024},
        {2, Delivery::Unreliable, 0ms, 512 * 1024},
    };
    return ConnectionConfig{1 << 20, channels, channels};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Address server_address = Address::parse("10.0.0.1:1").value();
    const Address client_address = Address::parse("10.0.0.2:2").value();
    const Address stranger = Address::parse("10.0.0.3:3").value();
    // Declared before the server and the client, which run on its endpoints, so it is destroyed
    // after them. All of this is built anew for each input, so one input leaves no state for the
    // next.
    NetworkSimulator sim(1);
    const std::chrono::duration<double> start(1.7e9);
    const Key key{1, 2, 3};
    auto server = Server::create_on_link({start, 4, 29, {server_address}, key}, channel_table(),
                                         sim.endpoint(server_address))
                      .value();
    // The token is made with the server's own key, start time and address; with another key the
    // server could not open it and the client would never connect.
    auto token = ConnectToken::generate(start, 29, 300, 5, 15, {server_address}, {}, key).value();
    auto client =
        Client::secure_on_link({token, start}, channel_table(), sim.endpoint(client_address))
            .value();
    // Starts at 1048576, far above where the client's own numbering begins, and rises with every
    // packet written, so no two forged packets share a sequence number.
    std::uint64_t forged_sequence = 1u << 20;
    std::array<std::uint8_t, netcode::kMaxPacketBytes> sealed{};
    // One 10 ms turn for all three clocks. The network moves first, so that both ends then read
    // what has arrived; sending comes last, so those packets wait for a later turn. Received
    // packets and events are drained each time and their contents ignored.
    auto step = [&] {
        sim.advance(10ms);
        client->update(10ms);
        (void)client->receive_packets();
        server->update(10ms);
        (void)server->receive_packets();
        while (server->next_event()) {
        }
        server->send_packets();
        client->send_packets();
    };
    // Gives the handshake at most ten turns, or 100 ms of simulated time. The input is played even
    // if the client has not connected by then.
    for (int i = 0; i < 10 && !client->is_connected(); ++i)
        step();

    // Input: records of [target byte][length byte][bytes]; target picks who gets it from whom.
    std::size_t pos = 0;
    while (pos + 2 <= size) {
        std::uint8_t target = data[pos];
        // One length byte covers 0 to 2040 bytes in steps of 8, so 150 means 1200. A record that
        // claims more than is left gets the rest of the input.
        std::size_t length = data[pos + 1] * 8u;
        pos += 2;
        length = std::min(length, size - pos);
        std::span<const std::uint8_t> datagram(data + pos, length);
        pos += length;
        // Case 0 comes from an address with no connection. Cases 1 and 2 carry the address of the
        // real peer, so the receiver has to judge them by their contents.
        switch (target % 4) {
            case 0:
                sim.inject(stranger, server_address, datagram);
                break;
            case 1:
                sim.inject(client_address, server_address, datagram);
                break;
            case 2:
                sim.inject(server_address, client_address, datagram);
                break;
            default: {
                // Garbage inside valid encryption: the channel layer's input.
                std::size_t n =
                    netcode::write_packet(netcode::PacketType::Payload, forged_sequence++, datagram,
                                          29, token.client_to_server_key, sealed);
                // Zero means that no packet was written, so there is nothing to inject.
                if (n > 0)
                    sim.inject(client_address, server_address, std::span(sealed.data(), n));
            }
        }
        // A turn after every record lets both ends handle a datagram before the next one is
        // injected.
        step();
    }
    return 0;
}
