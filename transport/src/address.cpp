/*
 * Turns numeric IPv4 and IPv6 addresses with a port into socket address structures and back into
 * text. The family field in storage_ decides how the rest is read, so each accessor branches on it
 * and has a fallback for an address of neither family. Ports stay in network byte order inside
 * storage_ and are swapped only in parse() and port(). What to_string() writes for either family,
 * parse() can read again.
 */
#include "transport/address.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace transport {
namespace {

// Accepts plain decimal digits from 0 to 65535. The end check refuses trailing text such as "80x",
// and from_chars takes no leading space or plus sign.
platform::Result<unsigned short> parse_port(std::string_view text) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 65535) {
        return platform::fail("invalid port \"" + std::string(text) + "\"");
    }
    return static_cast<unsigned short>(value);
}

}  // namespace

platform::Result<Address> Address::parse(std::string_view text) {
    std::string host;
    std::string_view port_text;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        // The length test must come before text[close + 1] is read, as the bracket may be the last
        // character.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return platform::fail("invalid address \"" + std::string(text) + "\"");
        }
        host = std::string(text.substr(1, close - 1));
        port_text = text.substr(close + 2);
    } else {
        // Exactly one colon is allowed here, so an IPv6 address without brackets is refused
        // instead of losing its last group to the port.
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos || text.find(':') != colon) {
            return platform::fail("invalid address \"" + std::string(text) + "\"");
        }
        host = std::string(text.substr(0, colon));
        port_text = text.substr(colon + 1);
    }
    auto port = parse_port(port_text);
    if (!port)
        return port.error();

    Address address;
    // Empty text has no colon and was refused above, so front() has a character to read.
    if (text.front() == '[') {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage_);
        if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) != 1) {
            return platform::fail("invalid IPv6 address \"" + host + "\"");
        }
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(*port);
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage_);
        if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) != 1) {
            return platform::fail("invalid IPv4 address \"" + host + "\"");
        }
        v4->sin_family = AF_INET;
        v4->sin_port = htons(*port);
    }
    return address;
}

// A null pointer, another family or a length too short for its family gives a default-built
// Address. The length is tested first so that the copy stays within what the caller passed.
Address Address::from_sockaddr(const sockaddr* addr, socklen_t len) {
    Address address;
    if (addr == nullptr)
        return address;
    if (addr->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        std::memcpy(&address.storage_, addr, sizeof(sockaddr_in));
    } else if (addr->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        std::memcpy(&address.storage_, addr, sizeof(sockaddr_in6));
    }
    return address;
}

bool Address::is_unspecified() const {
    if (storage_.ss_family == AF_INET) {
        return reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr.s_addr ==
               htonl(INADDR_ANY);
    }
    if (storage_.ss_family == AF_INET6) {
        return IN6_IS_ADDR_UNSPECIFIED(
            &reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr);
    }
    return false;
}

// Host byte order; 0 can mean either port 0 or no address.
unsigned short Address::port() const {
    if (storage_.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
    }
    if (storage_.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
    }
    return 0;
}

// The exact structure size for the family, not the size of storage_.
socklen_t Address::sockaddr_len() const {
    if (storage_.ss_family == AF_INET)
        return sizeof(sockaddr_in);
    if (storage_.ss_family == AF_INET6)
        return sizeof(sockaddr_in6);
    return 0;
}

std::string Address::to_string() const {
    char text[INET6_ADDRSTRLEN] = {};
    std::string out;
    if (storage_.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr, text,
                  sizeof text);
        out.append(text);
    } else if (storage_.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr, text,
                  sizeof text);
        // The brackets keep the port's colon apart from those of the address, as in "[::1]:80".
        out.push_back('[');
        out.append(text);
        out.push_back(']');
    } else {
        return "none";
    }
    out.push_back(':');
    out.append(std::to_string(port()));
    return out;
}

// Compares only family, address and port, so IPv6 flow label and scope do not count. AddressHash
// must use no field that is ignored here, or equal addresses could hash differently.
bool operator==(const Address& a, const Address& b) {
    if (a.storage_.ss_family != b.storage_.ss_family)
        return false;
    if (a.storage_.ss_family == AF_INET) {
        auto* x = reinterpret_cast<const sockaddr_in*>(&a.storage_);
        auto* y = reinterpret_cast<const sockaddr_in*>(&b.storage_);
        return x->sin_addr.s_addr == y->sin_addr.s_addr && x->sin_port == y->sin_port;
    }
    if (a.storage_.ss_family == AF_INET6) {
        auto* x = reinterpret_cast<const sockaddr_in6*>(&a.storage_);
        auto* y = reinterpret_cast<const sockaddr_in6*>(&b.storage_);
        return std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0 &&
               x->sin6_port == y->sin6_port;
    }
    return true;  // two empty addresses
}

}  // namespace transport
