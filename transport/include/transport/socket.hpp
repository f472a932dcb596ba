#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/result.hpp"
#include "transport/address.hpp"

namespace transport {

// A non-blocking UDP socket, closed when it goes away.
class UdpSocket {
  public:
    static platform::Result<UdpSocket> bind(const Address& local);
    UdpSocket(UdpSocket&& other) noexcept;
    UdpSocket& operator=(UdpSocket&& other) noexcept;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    ~UdpSocket();

    platform::Result<void> set_buffer_sizes(int send_bytes, int receive_bytes);
    platform::Result<Address> local_address() const;

    struct Received {
        std::size_t size;  // the whole datagram; more than the buffer means it was cut short
        Address from;
    };
    struct Outgoing {
        const Address* to;
        std::span<const std::uint8_t> data;
    };
    // Absent when nothing waits (would-block, interrupted, refused by an earlier send).
    platform::Result<std::optional<Received>> receive(std::span<std::uint8_t> buffer);
    platform::Result<void> send(const Address& to, std::span<const std::uint8_t> data);
    // Batched forms, one system call for many datagrams; see DatagramLink.
    platform::Result<std::size_t> receive_batch(std::span<std::uint8_t> buffers, std::size_t stride,
                                                std::span<Received> out);
    platform::Result<void> send_batch(std::span<const Outgoing> datagrams);

    int fd() const { return fd_; }

  private:
    explicit UdpSocket(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace transport
