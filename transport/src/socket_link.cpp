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

  private:
    UdpSocket socket_;
};

}  // namespace

std::unique_ptr<DatagramLink> socket_link(UdpSocket socket) {
    return std::make_unique<SocketLink>(std::move(socket));
}

}  // namespace transport
