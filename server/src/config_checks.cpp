/*
 * Tests the size settings by building the largest messages they allow and passing them to the real
 * encoder, so no size formula has to be kept in step with the message format. check_config puts
 * the cheap comparisons first, and they also bound the work that follows: welcome_fits loops
 * max_clients times, so the client limit has to be checked before it.
 */
#include "config_checks.hpp"

#include <limits>
#include <string>

#include "protocol/messages.hpp"
#include "protocol/user_data.hpp"

namespace server {
namespace {

constexpr std::uint64_t kLargestId = std::numeric_limits<std::uint64_t>::max();

// The largest welcome the server can be asked to send: every slot taken by a user with the
// longest id and the longest name.
bool welcome_fits(const Config& config) {
    protocol::server::Welcome welcome;
    for (std::size_t i = 0; i < config.network.max_clients; ++i) {
        // Counting down gives each user a different id, so no entry replaces or hides another.
        // With 64 clients the ids run from kLargestId to kLargestId - 63.
        welcome.users.emplace(kLargestId - i, std::string(protocol::MAX_NAME_BYTES, 'x'));
    }
    welcome.own_id = kLargestId;
    welcome.server_name = config.server.name;
    welcome.greeting = config.server.greeting_message;
    return protocol::encode_server_message(welcome).has_value();
}

bool chat_fits(std::size_t text_bytes) {
    // Refused before the string is built, so a huge setting does not cause an allocation of that
    // size. A length equal to the limit still goes to the encoder, which counts the rest of the
    // message too.
    if (text_bytes > protocol::MAX_MESSAGE_BYTES) {
        return false;
    }
    protocol::server::Chat chat{kLargestId, std::string(text_bytes, 'x')};
    return protocol::encode_server_message(chat).has_value();
}

}  // namespace

platform::Result<void> check_config(const Config& config) {
    if (config.network.max_clients > kMaxTransportClients) {
        return platform::fail("network.max_clients is " +
                              std::to_string(config.network.max_clients) +
                              ", above the most the transport supports (" +
                              std::to_string(kMaxTransportClients) + ")");
    }
    const std::size_t limit = protocol::MAX_MESSAGE_BYTES;
    // The length tests come first, so welcome_fits copies no text longer than one whole message.
    if (config.server.name.size() > limit || config.server.greeting_message.size() > limit ||
        !welcome_fits(config)) {
        return platform::fail(
            "server.name and server.greeting_message are too long: the welcome for a server with " +
            std::to_string(config.network.max_clients) +
            " clients would not fit in one control message of " + std::to_string(limit) + " bytes");
    }
    if (!chat_fits(config.limits.max_chat_bytes)) {
        return platform::fail("limits.max_chat_bytes is " +
                              std::to_string(config.limits.max_chat_bytes) +
                              ", more than one chat message can carry in a control message of " +
                              std::to_string(limit) + " bytes");
    }
    return {};
}

}  // namespace server
