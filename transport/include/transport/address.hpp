/*
 * Keeps a socket address of either IP version in one fixed-size storage, so the same value can be
 * parsed, compared, printed and handed to socket calls.
 */
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace transport {

// An IPv4 or IPv6 socket address.
class Address {
  public:
    // The storage starts zeroed, so its family is neither AF_INET nor AF_INET6 and valid() is
    // false.
    Address() = default;
    static platform::Result<Address> parse(std::string_view text);  // "1.2.3.4:5", "[::1]:5"
    static Address from_sockaddr(const sockaddr* addr, socklen_t len);

    bool is_ipv6() const { return storage_.ss_family == AF_INET6; }
    bool valid() const { return storage_.ss_family == AF_INET || storage_.ss_family == AF_INET6; }
    bool is_unspecified() const;  // 0.0.0.0 or ::
    unsigned short port() const;
    // Points into this object and must not outlive it.
    const sockaddr* sockaddr_ptr() const { return reinterpret_cast<const sockaddr*>(&storage_); }
    socklen_t sockaddr_len() const;
    std::string to_string() const;  // "1.2.3.4:5", "[::1]:5"

    friend bool operator==(const Address& a, const Address& b);

  private:
    sockaddr_storage storage_{};
};

}  // namespace transport
