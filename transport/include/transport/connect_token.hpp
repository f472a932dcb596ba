#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

#include "platform/result.hpp"
#include "transport/address.hpp"
#include "transport/types.hpp"

namespace transport {

inline constexpr std::size_t kConnectTokenBytes = 2048;

// The well-known key of open mode: anyone may seal a token with it, so it proves nothing.
inline constexpr Key kOpenModeKey{};

// The public connect token of netcode 1.02 (its private part already sealed).
struct ConnectToken {
    std::uint64_t protocol_id = 0;
    std::uint64_t create_timestamp = 0;
    std::uint64_t expire_timestamp = 0;
    std::array<std::uint8_t, 24> nonce{};
    std::array<std::uint8_t, 1024> private_data{};
    std::int32_t timeout_seconds = 0;
    std::vector<Address> server_addresses;
    Key client_to_server_key{};
    Key server_to_client_key{};

    // Builds and seals a token with fresh keys and nonce.
    static platform::Result<ConnectToken> generate(
        std::chrono::duration<double> current_time, std::uint64_t protocol_id,
        std::uint64_t expire_seconds, ClientId client_id, std::int32_t timeout_seconds,
        std::vector<Address> server_addresses, const UserData& user_data, const Key& private_key);

    std::array<std::uint8_t, kConnectTokenBytes> write() const;
    // Exactly kConnectTokenBytes; refuses a wrong version, 0 or over 32 addresses, an unknown
    // address type, or a create timestamp after the expire timestamp.
    static platform::Result<ConnectToken> read(const std::uint8_t* data, std::size_t size);
};

}  // namespace transport
