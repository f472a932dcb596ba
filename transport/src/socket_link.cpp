/*
 * Puts a UDP socket behind the DatagramLink interface and supplies the batch calls for links that
 * have none of their own. The socket link passes batches straight to the socket, which handles
 * many datagrams per system call, while the fallbacks loop over the single receive and send. The
 * factory moves the socket into the link, which then owns it.
 */
#include "transport/link.hpp"

namespace transport {
namespace {

class SocketLink final : public DatagramLink {
  public:
    explicit SocketLink(UdpSocket socket) : socket_(std::move(socket)) {}

    platform::Result<std::optional<UdpSocket::Received>> receive(
        std::span<std::uint8_t> buffer) override {
        return socket_.receive(buffer);
    }
    platform::Result<void> send(const Address& to, std::span<const std::uint8_t> data) override {
        return socket_.send(to, data);
    }
    platform::Result<std::size_t> receive_batch(std::span<std::uint8_t> buffers, std::size_t stride,
                                                std::span<UdpSocket::Received> out) override {
        return socket_.receive_batch(buffers, stride, out);
    }
    platform::Result<void> send_batch(std::span<const UdpSocket::Outgoing> datagrams) override {
        return socket_.send_batch(datagrams);
    }

  private:
    UdpSocket socket_;
};

}  // namespace

platform::Result<std::size_t> DatagramLink::receive_batch(std::span<std::uint8_t> buffers,
                                                          std::size_t stride,
                                                          std::span<UdpSocket::Received> out) {
    std::size_t count = 0;
    // Stops before a slot that would not fit whole: 4000 bytes at a stride of 1500 hold 2
    // datagrams, as a third would need 4500.
    for (; count < out.size() && (count + 1) * stride <= buffers.size(); ++count) {
        auto received = receive(buffers.subspan(count * stride, stride));
        if (!received)
            return received.error();
        // Nothing more is waiting, so the batch ends short.
        if (!received.value())
            break;
        out[count] = *received.value();
    }
    return count;
}

platform::Result<void> DatagramLink::send_batch(std::span<const UdpSocket::Outgoing> datagrams) {
    platform::Result<void> result;
    for (const UdpSocket::Outgoing& datagram : datagrams) {
        // A failed datagram doesn't stop the rest; the first error is the one returned, as in
        // UdpSocket::send_batch.
        if (auto sent = send(*datagram.to, datagram.data); !sent && result)
            result = sent.error();
    }
    return result;
}

std::unique_ptr<DatagramLink> socket_link(UdpSocket socket) {
    return std::make_unique<SocketLink>(std::move(socket));
}

}  // namespace transport
