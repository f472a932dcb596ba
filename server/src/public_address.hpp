#pragma once

// The one address that secure mode announces and writes into every connect token.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "server/config.hpp"
#include "transport/address.hpp"

namespace server {

// "host:port" or "[v6]:port" split into its two parts; absent when there is no port.
struct HostPort {
    std::string host;
    std::string port;
};
std::optional<HostPort> split_host_port(std::string_view text);

// Resolves "host:port" (an address literal or a host name) through the system's resolver.
platform::Result<std::vector<transport::Address>> resolve_socket_addresses(std::string_view text);

// The configured address (the first of the bound socket's family that the resolver gives), or
// the bound one when none is configured and it is concrete.
platform::Result<transport::Address> resolve_public_address(const Config& config,
                                                            const transport::Address& local);

}  // namespace server
