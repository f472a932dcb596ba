// Arbitrary (channel, bytes) messages into one network session's receive path. Events come
// only from messages that the protocol's own checks accept.

#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>

#include "client/network_session.hpp"
#include "protocol/media.hpp"
#include "protocol/messages.hpp"
#include "protocol/video.hpp"
#include "transport/simulator.hpp"

namespace {

using namespace client::network;

void require(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

// Whether a message of the channel may give an event by itself (a video chunk may only
// complete a frame).
bool acceptable(std::uint8_t channel, protocol::ByteView message) {
    switch (channel) {
        case 0:
        case 1:
            return protocol::decode_server_message(message).ok();
        case 2:
            return protocol::unpack_relayed_voice(message).has_value();
        case 3:
            return message.size() >= protocol::RELAY_SENDER_BYTES + protocol::CHUNK_HEADER_BYTES;
        case 4:
            return protocol::unpack_relayed_system_audio(message).has_value();
        default:
            return false;
    }
}

NetworkSession make_session() {
    transport::NetworkSimulator sim(1);
    transport::OpenConnect connect{transport::Address::parse("10.0.0.1:9000").value(),
                                   5,
                                   {},
                                   29,
                                   std::chrono::duration<double>(1.8e9)};
    return NetworkSession(transport::Client::open_on_link(
                              connect, client_connection_config(),
                              sim.endpoint(transport::Address::parse("10.0.0.2:1").value()))
                              .value(),
                          Clock::now());
}

}  // namespace

// Input: repeated [channel byte][length, 2 bytes little-endian][that many bytes].
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        spdlog::set_level(spdlog::level::off);
        return true;
    }();
    (void)quiet;
    NetworkSession session = make_session();
    std::size_t at = 0;
    while (at + 3 <= size) {
        const std::uint8_t channel = data[at];
        const std::size_t length = std::min<std::size_t>(
            data[at + 1] | static_cast<std::size_t>(data[at + 2]) << 8, size - at - 3);
        const protocol::ByteView message(data + at + 3, length);
        at += 3 + length;
        const std::size_t before = session.events.size();
        receive_message(session, channel, message);
        const std::size_t added = session.events.size() - before;
        require(added <= 1);
        require(added == 0 || acceptable(channel, message));
    }
    return 0;
}
