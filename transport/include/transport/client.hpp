#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/result.hpp"
#include "transport/address.hpp"
#include "transport/config.hpp"
#include "transport/connect_token.hpp"
#include "transport/link.hpp"
#include "transport/socket.hpp"
#include "transport/types.hpp"

namespace transport {

// netcode client states with their standard numbers.
enum class ClientState : int {
    ConnectTokenExpired = -6,
    InvalidConnectToken = -5,
    ConnectionTimedOut = -4,
    ConnectionResponseTimedOut = -3,
    ConnectionRequestTimedOut = -2,
    ConnectionDenied = -1,
    Disconnected = 0,
    SendingConnectionRequest = 1,
    SendingConnectionResponse = 2,
    Connected = 3,
};

// How a client authenticates: a token from the server's issuer, or one it builds itself.
struct OpenConnect {
    Address server;
    ClientId client_id = 0;
    UserData user_data{};
    std::uint64_t protocol_id = 0;
    std::chrono::duration<double> current_time{};  // since the Unix epoch
    std::int32_t timeout_seconds = 15;             // silence that ends the connection; < 0: never
    std::uint64_t expire_seconds = 300;            // how long the self-made token stays valid
};
struct SecureConnect {
    ConnectToken token;
    std::chrono::duration<double> current_time{};
};

class Client {
  public:
    static platform::Result<std::unique_ptr<Client>> open(OpenConnect connect,
                                                          ConnectionConfig config,
                                                          UdpSocket socket);
    static platform::Result<std::unique_ptr<Client>> secure(SecureConnect connect,
                                                            ConnectionConfig config,
                                                            UdpSocket socket);
    // The same over any datagram link, e.g. a simulated one.
    static platform::Result<std::unique_ptr<Client>> open_on_link(
        OpenConnect connect, ConnectionConfig config, std::unique_ptr<DatagramLink> link);
    static platform::Result<std::unique_ptr<Client>> secure_on_link(
        SecureConnect connect, ConnectionConfig config, std::unique_ptr<DatagramLink> link);
    virtual ~Client() = default;

    virtual void update(std::chrono::duration<double> dt) = 0;
    virtual platform::Result<void> receive_packets() = 0;
    // Sends what is due. Reports the worst send failure since the previous call, the
    // datagrams of update() and receive_packets() included; nothing is logged per datagram.
    virtual std::optional<SendFailure> send_packets() = 0;

    virtual ClientState state() const = 0;
    virtual bool is_connected() const = 0;
    virtual bool is_disconnected() const = 0;  // any error state or Disconnected
    virtual std::optional<DisconnectReason> disconnect_reason() const = 0;
    // The id of an open connect; 0 for a secure one (it sits in the sealed part of the token).
    virtual ClientId client_id() const = 0;

    virtual std::optional<Bytes> receive_message(std::uint8_t channel) = 0;
    // Messages sent while connecting wait for the connection.
    virtual void send_message(std::uint8_t channel, SharedBytes message) = 0;
    // Bytes offset to offset + length of buffer as one message, e.g. one chunk of a frame
    // whose chunks share a buffer; a part outside the buffer is dropped.
    virtual void send_message_part(std::uint8_t channel, SharedBytes buffer, std::size_t offset,
                                   std::size_t length) = 0;
    virtual std::uint64_t channel_available_memory(std::uint8_t channel) const = 0;
    virtual NetworkInfo network_info() const = 0;
    virtual PacketCounts packet_counts() const = 0;

    // Sends the redundant disconnect packets.
    virtual void disconnect() = 0;
};

}  // namespace transport
