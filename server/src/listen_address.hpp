#pragma once

// The address the UDP socket binds, from the configured host and port.

#include "platform/result.hpp"
#include "server/config.hpp"
#include "transport/address.hpp"

namespace server {

// server.host (an IPv4 address, or an IPv6 address in square brackets) with server.port. Host
// names are not resolved: any other host fails, naming it; a bare IPv6 address fails with how
// to write it.
platform::Result<transport::Address> listen_address(const ServerSettings& server);

}  // namespace server
