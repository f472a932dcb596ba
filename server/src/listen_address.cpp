#include "listen_address.hpp"

#include <string>

namespace server {

platform::Result<transport::Address> listen_address(const ServerSettings& server) {
    const std::string& host = server.host;
    std::string port = ":";
    port.append(std::to_string(server.port));
    auto address = transport::Address::parse(host + port);
    if (address) {
        return address;
    }
    // "::1:5000" cannot be read as an address and a port, so an IPv6 host keeps its brackets;
    // say so rather than only that the text does not parse. Built by appending: GCC 12 at -O3
    // takes a chain of + for overlapping copies.
    std::string bracketed = "[";
    bracketed.append(host).append("]");
    if (!host.starts_with('[') && transport::Address::parse(bracketed + port)) {
        std::string message = "server.host \"";
        message.append(host).append("\" is an IPv6 address without its brackets: write \"");
        message.append(bracketed).append("\"");
        return platform::fail(message);
    }
    std::string message = "server.host \"";
    message.append(host).append("\" is not an IPv4 address or an IPv6 address in brackets");
    return platform::fail(message);
}

}  // namespace server
