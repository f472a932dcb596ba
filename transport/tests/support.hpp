/*
 * Builds the channel table, loopback address and user data that the transport tests share, and
 * drives a server with its clients from a single thread. In each pass of pump_until every client
 * and then the server advances by the measured time and reads its socket, the caller's condition
 * is tested, and only then does anyone send. A test therefore holds plain references to both ends
 * and needs no locking.
 */
#pragma once

// Shared set-up of the transport tests: the five-channel table and a pump for endpoints.

#include <chrono>
#include <functional>
#include <thread>

#include "transport/client.hpp"
#include "transport/server.hpp"

namespace transport::test {

// The same list fills both channel fields of the config, so two ends built from this function
// agree on every channel. Entry order does not follow the ids: 4 stands before 3.
inline ConnectionConfig channel_table(std::uint64_t bytes_per_tick = 4 * 1024 * 1024) {
    using namespace std::chrono_literals;
    std::vector<ChannelConfig> channels = {
        {0, Delivery::ReliableOrdered, 200ms, 5 * 1024 * 1024},
        {1, Delivery::ReliableUnordered, 100ms, 256 * 1024},
        {2, Delivery::Unreliable, 0ms, 512 * 1024},
        {4, Delivery::Unreliable, 0ms, 512 * 1024},
        {3, Delivery::Unreliable, 0ms, 10 * 1024 * 1024},
    };
    return ConnectionConfig{bytes_per_tick, channels, channels};
}

// Seconds since the epoch, for token timestamps; elapsed time in pump_until comes from the steady
// clock instead.
inline std::chrono::duration<double> wall_clock() {
    return std::chrono::system_clock::now().time_since_epoch();
}

// Port 0 lets the system choose a free port, so the real address must be read from the bound
// socket.
inline Address loopback() {
    return Address::parse("127.0.0.1:0").value();
}

inline UserData name_data(std::string_view name) {
    UserData data{};
    // Length byte first, then the characters, then zeros: "alice" becomes 5, a, l, i, c, e. A name
    // may have at most 255 bytes.
    data[0] = static_cast<std::uint8_t>(name.size());
    std::copy(name.begin(), name.end(), data.begin() + 1);
    return data;
}

// Steps a server and its clients over real sockets until done() or the wall-clock limit.
inline bool pump_until(Server& server, std::vector<Client*> clients,
                       const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    auto start = std::chrono::steady_clock::now();
    auto last = start;
    while (std::chrono::steady_clock::now() - start < limit) {
        auto now = std::chrono::steady_clock::now();
        std::chrono::duration<double> dt = now - last;
        last = now;
        for (Client* client : clients) {
            client->update(dt);
            (void)client->receive_packets();
        }
        server.update(dt);
        (void)server.receive_packets();
        // Tested between receiving and sending, so on success whatever this pass queued is still
        // unsent.
        if (done())
            return true;
        server.send_packets();
        for (Client* client : clients)
            client->send_packets();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One last test, for a condition that came true in the final pass or a limit of zero.
    return done();
}

}  // namespace transport::test
