/*
 * Hashes an address by packing its significant bytes into a small key, so that addresses equal
 * under operator== get equal hashes.
 */
#pragma once

#include <netinet/in.h>

#include <cstring>
#include <functional>
#include <string_view>

#include "transport/address.hpp"

namespace transport {

// Hashes what operator== compares: family, address bytes and port.
struct AddressHash {
    std::size_t operator()(const Address& address) const {
        // The longest key is IPv6, 16 address bytes and 2 port bytes. Fields are copied singly to
        // leave out those operator== ignores; the family shows only in the length, 6 or 18.
        char key[20] = {};
        std::size_t size = 0;
        const sockaddr* raw = address.sockaddr_ptr();
        if (raw->sa_family == AF_INET) {
            auto* v4 = reinterpret_cast<const sockaddr_in*>(raw);
            std::memcpy(key, &v4->sin_addr, 4);
            std::memcpy(key + 4, &v4->sin_port, 2);
            size = 6;
        } else if (raw->sa_family == AF_INET6) {
            auto* v6 = reinterpret_cast<const sockaddr_in6*>(raw);
            std::memcpy(key, &v6->sin6_addr, 16);
            std::memcpy(key + 16, &v6->sin6_port, 2);
            size = 18;
        }
        return std::hash<std::string_view>()(std::string_view(key, size));
    }
};

}  // namespace transport
