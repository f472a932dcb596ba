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

    // Up to out.size() datagrams into consecutive stride-byte parts of buffers; how many came.
    // Fewer than asked means nothing more waited. One receive at a time unless overridden.
    virtual platform::Result<std::size_t> receive_batch(std::span<std::uint8_t> buffers,
                                                        std::size_t stride,
                                                        std::span<UdpSocket::Received> out);
    // Sends each datagram; a failed one is reported and the rest still go.
    virtual platform::Result<void> send_batch(std::span<const UdpSocket::Outgoing> datagrams);
};

std::unique_ptr<DatagramLink> socket_link(UdpSocket socket);

}  // namespace transport
