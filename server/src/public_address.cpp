/*
 * Finds the single address that clients are told to dial. split_host_port checks the shape of the
 * text, resolve_socket_addresses passes the two parts to getaddrinfo, and resolve_public_address
 * takes the first result that the bound socket can send to. The lookup blocks the calling thread
 * until the resolver answers, and nothing is cached between calls.
 */
#include "public_address.hpp"

#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace server {
namespace {

// Whether a socket of the local address's family can send to the address. An IPv6 socket
// here is IPv6 only (the transport binds it so), so an IPv4-mapped address is out of its
// reach too.
bool socket_speaks_to(const transport::Address& local, const transport::Address& address) {
    if (local.is_ipv6() != address.is_ipv6()) {
        return false;
    }
    if (!address.is_ipv6()) {
        return true;
    }
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address.sockaddr_ptr());
    return !IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr);
}

}  // namespace

std::optional<HostPort> split_host_port(std::string_view text) {
    // The last colon is the separator, so "[::1]:5000" splits into "[::1]" and "5000".
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == text.size()) {
        return std::nullopt;
    }
    std::string_view host = text.substr(0, colon);
    const std::string_view port = text.substr(colon + 1);
    // Five digits at most also keep the std::stoul below from throwing: it sees nothing larger
    // than 99999.
    if (port.find_first_not_of("0123456789") != std::string_view::npos || port.size() > 5) {
        return std::nullopt;
    }
    if (host.starts_with('[') && host.ends_with(']')) {
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return std::nullopt;  // an IPv6 address needs its brackets
    }
    // "[]:5000" ends up here with an empty host, and "host:65536" passes the digit check but
    // exceeds the port range. Port 0 is accepted.
    if (host.empty() || std::stoul(std::string(port)) > 65535) {
        return std::nullopt;
    }
    return HostPort{std::string(host), std::string(port)};
}

platform::Result<std::vector<transport::Address>> resolve_socket_addresses(std::string_view text) {
    const auto parts = split_host_port(text);
    if (!parts) {
        return platform::fail("invalid socket address");
    }
    addrinfo hints{};
    // Asks for both families; the choice between them is left to resolve_public_address, which
    // knows the socket.
    hints.ai_family = AF_UNSPEC;
    // Fixing the socket type avoids getting each address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(parts->host.c_str(), parts->port.c_str(), &hints, &found);
    if (status != 0) {
        return platform::fail(::gai_strerror(status));
    }
    // Frees the resolver's list on every way out, an exception from push_back included.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
    std::vector<transport::Address> addresses;
    for (const addrinfo* each = found; each; each = each->ai_next) {
        // Other families are skipped, so a successful lookup can still give an empty list.
        if (each->ai_family == AF_INET || each->ai_family == AF_INET6) {
            addresses.push_back(transport::Address::from_sockaddr(each->ai_addr, each->ai_addrlen));
        }
    }
    return addresses;
}

platform::Result<transport::Address> resolve_public_address(const Config& config,
                                                            const transport::Address& local) {
    const auto& configured = config.server.public_address;
    // A configured address wins even when the bound one is concrete; the bound one serves only as
    // a fallback, and never as a wildcard.
    if (!configured) {
        if (!local.is_unspecified()) {
            return local;
        }
        return platform::fail(
            "secure mode requires server.public_address when binding a wildcard host: connect "
            "tokens embed the concrete address clients must dial, and a token pointing at 0.0.0.0 "
            "is unusable. Set e.g. public_address: \"203.0.113.10:5000\"");
    }
    auto resolved = resolve_socket_addresses(*configured);
    if (!resolved) {
        return platform::fail("could not resolve server.public_address '" + *configured +
                              "': " + resolved.error().message);
    }
    if (resolved->empty()) {
        return platform::fail("server.public_address '" + *configured +
                              "' resolved to no addresses");
    }
    // A name may have addresses of both families; the tokens must name one the socket
    // answers from, whatever order the resolver prefers.
    const auto usable = std::find_if(
        resolved->begin(), resolved->end(),
        [&local](const transport::Address& each) { return socket_speaks_to(local, each); });
    // Reached, for example, when the socket is IPv6 and the name has only IPv4 addresses.
    if (usable == resolved->end()) {
        const std::string family = local.is_ipv6() ? "IPv6" : "IPv4";
        return platform::fail("server.public_address '" + *configured + "' has no " + family +
                              " address, and the server's socket is " + family);
    }
    return *usable;
}

}  // namespace server
