#pragma once

// Connect: the UDP socket, the connect token and the transport client.

#include <memory>

#include "client/net_messages.hpp"
#include "platform/result.hpp"
#include "transport/client.hpp"

namespace client::network {

// The transport client of a new session, or the text the App shows.
platform::Result<std::unique_ptr<transport::Client>> open_session(
    const NetCommand::Connect& connect);

}  // namespace client::network
