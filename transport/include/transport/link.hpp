#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "platform/result.hpp"
#include "transport/address.hpp"
#include "transport/socket.hpp"

namespace transport {

// Where a server or client sends and receives datagrams: a UDP socket, or a simulated link.
class DatagramLink {
  public:
    virtual ~DatagramLink() = default;
    // Absent when nothing waits; Received::size above the buffer size means the datagram was cut.
    virtual platform::Result<std::optional<UdpSocket::Received>> receive(
        std::span<std::uint8_t> buffer) = 0;
    virtual platform::Result<void> send(const Address& to, std::span<const std::uint8_t> data) = 0;
};

std::unique_ptr<DatagramLink> socket_link(UdpSocket socket);

}  // namespace transport
