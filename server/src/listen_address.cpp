#include "listen_address.hpp"

#include <string>

namespace server {

platform::Result<transport::Address> listen_address(const ServerSettings& server) {
    const std::string& host = server.host;
    const std::string port = ":" + std::to_string(server.port);
    auto address = transport::Address::parse(host + port);
    if (address) {
        return address;
    }
    // "::1:5000" cannot be read as an address and a port, so an IPv6 host keeps its brackets;
    // say so rather than only that the text does not parse.
    if (!host.starts_with('[') && transport::Address::parse("[" + host + "]" + port)) {
        return platform::fail("server.host \"" + host +
                              "\" is an IPv6 address without its brackets: write \"[" + host +
                              "]\"");
    }
    return platform::fail("server.host \"" + host +
                          "\" is not an IPv4 address or an IPv6 address in brackets");
}

}  // namespace server
