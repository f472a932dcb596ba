// Arbitrary clients coming and going and sending arbitrary control messages and media
// records to the relay; nothing may crash and the relay must keep answering.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fake_transport.hpp"
#include "logging_setup.hpp"
#include "server/relay_server.hpp"

namespace {

using server::testing::FakeTransport;
constexpr std::size_t kClients = 4;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A static initialiser runs once per process, so the log level is set for the first input and
    // left alone for later ones.
    static const bool logging_ready = [] {
        // Lines are formed (and escaped) but go to no sink.
        server::set_log_level(spdlog::level::trace);
        return true;
    }();
    (void)logging_ready;

    server::Config config;
    // The limits are small enough for four clients to exceed: a third sharer is already one too
    // many.
    config.limits.max_sharers = 2;
    config.limits.max_viewers_per_stream = 2;
    config.limits.max_images_per_minute = 3;
    config.logging.stats_interval_secs = 1;
    auto now = server::RelayServer::Clock::time_point{} + std::chrono::hours(1);
    auto fake = std::make_unique<FakeTransport>();
    // The relay takes ownership of the transport, so this plain pointer is how the loop still
    // reaches it. It is valid only while the relay lives.
    FakeTransport* transport = fake.get();
    // The clock function reads `now` by reference, so time in the relay moves only when an
    // operation below changes it.
    server::RelayServer relay(config, std::move(fake), [&now] { return now; });
    // Tracks which ids are connected, so that the fake transport is never asked to connect an id
    // twice or to drop or push for an absent one.
    bool connected[kClients] = {};

    std::size_t at = 0;
    while (at < size) {
        const std::uint8_t op = data[at++];
        // The top three bits choose client 1 to 4 and the low three the operation. An op of 0x63
        // is client 4 sending on channel 0.
        const std::uint64_t client = 1 + (op >> 5) % kClients;
        switch (op & 7) {
            case 0:
                if (!connected[client - 1]) {
                    transport->connect(client, "fuzz" + std::to_string(client));
                    connected[client - 1] = true;
                }
                break;
            case 1:
                if (connected[client - 1]) {
                    transport->drop(
                        client, {static_cast<transport::DisconnectReason::Kind>((op >> 3) % 9)});
                    connected[client - 1] = false;
                }
                break;
            case 2:
                // Steps of up to 2550 ms can pass the one-second stats interval in one go. With no
                // input left the step is 1 ms.
                now += std::chrono::milliseconds(at < size ? data[at++] * 10 : 1);
                break;
            default: {
                const auto channel = static_cast<std::uint8_t>((op & 7) - 3);  // 0 to 4
                std::size_t length = at < size ? data[at++] : 0;
                // A length byte of 255 announces a two-byte length, high byte first. If fewer than
                // two bytes follow, 255 stands as the length and is cut to what is left.
                if (length == 255 && at + 1 < size) {
                    length = static_cast<std::size_t>(data[at]) << 8 | data[at + 1];
                    at += 2;
                }
                length = std::min(length, size - at);
                if (connected[client - 1]) {
                    transport->push(client, channel,
                                    transport::Bytes(data + at, data + at + length));
                    // A viewer's queue as reported by the transport follows the input too.
                    transport->connection(client).available[3] =
                        length > 0 ? data[at] * 65536ULL : 10'485'760;
                }
                // The payload is skipped even when the client is not connected, so its bytes are
                // never read as operations.
                at += length;
                break;
            }
        }
        (void)relay.tick();
        // Takes out what the relay sent to each connected client after every tick, so sent
        // messages do not pile up over a long input.
        for (std::uint64_t id = 1; id <= kClients; ++id) {
            if (connected[id - 1]) {
                transport->take_sent(id);
            }
        }
    }
    return 0;
}
