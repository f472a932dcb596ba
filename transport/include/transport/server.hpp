#pragma once

// Contract of the netcode 1.02 server with channels. The implementation lives in src/.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/result.hpp"
#include "transport/address.hpp"
#include "transport/config.hpp"
#include "transport/connect_token.hpp"
#include "transport/link.hpp"
#include "transport/socket.hpp"
#include "transport/types.hpp"

namespace transport {

struct ServerSetup {
    std::chrono::duration<double> current_time{};  // since the Unix epoch
    std::size_t max_clients = 64;                  // at most 1024
    std::uint64_t protocol_id = 0;
    std::vector<Address> public_addresses;
    // Absent: open mode (tokens sealed under the well-known open key, any listed address).
    std::optional<Key> private_key;
};

struct ServerEvent {
    enum class Kind { ClientConnected, ClientDisconnected };
    Kind kind;
    ClientId client_id;
    DisconnectReason reason;  // ClientDisconnected only
};

class Server {
  public:
    static platform::Result<std::unique_ptr<Server>> create(ServerSetup setup,
                                                            ConnectionConfig config,
                                                            UdpSocket socket);
    // The same over any datagram link, e.g. a simulated one.
    static platform::Result<std::unique_ptr<Server>> create_on_link(
        ServerSetup setup, ConnectionConfig config, std::unique_ptr<DatagramLink> link);
    virtual ~Server() = default;

    // Advances every connection's clocks and time-outs.
    virtual void update(std::chrono::duration<double> dt) = 0;
    // Reads and processes every waiting datagram; fails only on a real socket error.
    virtual platform::Result<void> receive_packets() = 0;
    virtual std::optional<ServerEvent> next_event() = 0;

    // Connected and not disconnecting.
    virtual std::vector<ClientId> connected_clients() const = 0;
    virtual std::size_t connected_count() const = 0;
    virtual bool is_connected(ClientId id) const = 0;

    virtual std::optional<Bytes> receive_message(ClientId id, std::uint8_t channel) = 0;
    virtual void send_message(ClientId id, std::uint8_t channel, SharedBytes message) = 0;
    // Bytes still free under the channel's max_memory_usage_bytes; absent for no connection.
    virtual std::optional<std::uint64_t> channel_available_memory(ClientId id,
                                                                  std::uint8_t channel) const = 0;
    virtual std::optional<NetworkInfo> network_info(ClientId id) const = 0;
    virtual std::optional<UserData> user_data(ClientId id) const = 0;

    virtual void disconnect(ClientId id) = 0;
    virtual void disconnect_all() = 0;
    // Encrypts and sends every connection's queued packets; failures are logged, not returned.
    virtual void send_packets() = 0;

    virtual std::vector<Address> public_addresses() const = 0;
};

}  // namespace transport
