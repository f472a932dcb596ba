/*
 * Creates connect tokens and converts them to and from a byte block of fixed size. generate draws
 * fresh keys and a nonce, then seals a copy of the keys with the client's id and user data under
 * the private key. write and read must keep the same field order, as the block carries no field
 * names. read checks the layout and the timestamps but leaves the sealed part unopened.
 */
#include "transport/connect_token.hpp"

#include <cmath>

#include "netcode.hpp"

namespace transport {

platform::Result<ConnectToken> ConnectToken::generate(
    std::chrono::duration<double> current_time, std::uint64_t protocol_id,
    std::uint64_t expire_seconds, ClientId client_id, std::int32_t timeout_seconds,
    std::vector<Address> server_addresses, const UserData& user_data, const Key& private_key) {
    if (server_addresses.empty() || server_addresses.size() > netcode::kMaxServerAddresses) {
        return platform::fail("a connect token needs 1 to 32 server addresses");
    }
    for (const Address& address : server_addresses) {
        if (!address.valid())
            return platform::fail("a connect token address is empty");
    }
    if (current_time.count() < 0)
        return platform::fail("the clock is before 1970");
    if (!netcode::ensure_sodium())
        return platform::fail("libsodium failed to initialise");

    ConnectToken token;
    token.protocol_id = protocol_id;
    // Whole seconds, rounded down: a clock of 100.9 with expire_seconds 30 gives 100 and 130.
    token.create_timestamp = static_cast<std::uint64_t>(std::floor(current_time.count()));
    token.expire_timestamp = token.create_timestamp + expire_seconds;
    token.timeout_seconds = timeout_seconds;
    token.server_addresses = std::move(server_addresses);
    netcode::random_bytes(token.nonce.data(), token.nonce.size());
    netcode::random_bytes(token.client_to_server_key.data(), token.client_to_server_key.size());
    netcode::random_bytes(token.server_to_client_key.data(), token.server_to_client_key.size());

    // The keys are in the token twice: in the open for the client that receives it, and in here
    // for the server that holds the private key.
    netcode::PrivateToken sealed_part{client_id,
                                      timeout_seconds,
                                      token.server_addresses,
                                      token.client_to_server_key,
                                      token.server_to_client_key,
                                      user_data};
    // The protocol id, expiry and nonce go into the seal, and the client's request carries the
    // same three beside the sealed data. They must therefore be final before this call.
    if (!netcode::seal_private_token(sealed_part, protocol_id, token.expire_timestamp, token.nonce,
                                     private_key, token.private_data)) {
        return platform::fail("failed to seal the private connect token");
    }
    return token;
}

std::array<std::uint8_t, kConnectTokenBytes> ConnectToken::write() const {
    // Starts as zeros, so whatever the fields leave unfilled goes out as zeros and not as stray
    // memory.
    std::array<std::uint8_t, kConnectTokenBytes> out{};
    wire::Writer w(out);
    w.bytes(netcode::kVersionInfo.data(), netcode::kVersionInfo.size());
    w.uint(protocol_id);
    w.uint(create_timestamp);
    w.uint(expire_timestamp);
    w.bytes(nonce.data(), nonce.size());
    w.bytes(private_data.data(), private_data.size());
    // The sign survives the trip: -1 is written as 0xFFFFFFFF, and read casts it back to -1.
    w.uint(static_cast<std::uint32_t>(timeout_seconds));
    netcode::write_addresses(w, server_addresses);
    w.bytes(client_to_server_key.data(), client_to_server_key.size());
    w.bytes(server_to_client_key.data(), server_to_client_key.size());
    return out;
}

platform::Result<ConnectToken> ConnectToken::read(const std::uint8_t* data, std::size_t size) {
    if (data == nullptr || size != kConnectTokenBytes) {
        return platform::fail("connect token must be " + std::to_string(kConnectTokenBytes) +
                              " bytes, got " + std::to_string(size));
    }
    wire::Reader r(std::span<const std::uint8_t>(data, size));
    std::array<std::uint8_t, netcode::kVersionInfo.size()> version{};
    r.bytes(version.data(), version.size());
    // Compared before the other fields are read, since their layout holds only for this version.
    if (version != netcode::kVersionInfo)
        return platform::fail("connect token has a wrong version");
    ConnectToken token;
    std::uint32_t timeout = 0;
    r.uint(token.protocol_id);
    r.uint(token.create_timestamp);
    r.uint(token.expire_timestamp);
    r.bytes(token.nonce.data(), token.nonce.size());
    r.bytes(token.private_data.data(), token.private_data.size());
    r.uint(timeout);
    token.timeout_seconds = static_cast<std::int32_t>(timeout);
    if (!netcode::read_addresses(r, token.server_addresses)) {
        return platform::fail("connect token has an invalid server address list");
    }
    r.bytes(token.client_to_server_key.data(), token.client_to_server_key.size());
    r.bytes(token.server_to_client_key.data(), token.server_to_client_key.size());
    // The single reads above go unchecked; this one test covers them all, including the keys just
    // read.
    if (!r.ok())
        return platform::fail("connect token is truncated");
    // Keeps expire minus create from wrapping, as both are unsigned.
    if (token.create_timestamp > token.expire_timestamp) {
        return platform::fail("connect token expires before it was created");
    }
    return token;
}

}  // namespace transport
