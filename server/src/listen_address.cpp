#include "listen_address.hpp"

#include <string>

namespace server {

platform::Result<transport::Address> listen_address(const ServerSettings& server) {
    const std::string& host = server.host;
    // The port is a field of its own, so a bare IPv6 address is not ambiguous here; the
    // address text needs its brackets before the port.
    const bool bare_ipv6 = host.find(':') != std::string::npos && !host.starts_with('[');
    const std::string literal = bare_ipv6 ? "[" + host + "]" : host;
    auto address = transport::Address::parse(literal + ":" + std::to_string(server.port));
    if (!address) {
        return platform::fail("server.host \"" + host + "\" is not an IPv4 or IPv6 address");
    }
    return address;
}

}  // namespace server
