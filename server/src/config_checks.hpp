#pragma once

// Settings that would leave the server unable to say its own messages, refused at start-up.

#include "platform/result.hpp"
#include "server/config.hpp"

namespace server {

inline constexpr std::size_t kMaxTransportClients = 1024;

// Fails, naming the setting, when max_clients exceeds what the transport supports, when a full
// server's welcome (server name and greeting included) could not be encoded, or when a chat
// message of max_chat_bytes could not be.
platform::Result<void> check_config(const Config& config);

}  // namespace server
