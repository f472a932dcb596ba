#pragma once

// netcode 1.02: constants, crypto, token layouts, packet codec and replay protection.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "transport/address.hpp"
#include "transport/types.hpp"
#include "wire.hpp"

namespace transport::netcode {

inline constexpr std::array<std::uint8_t, 13> kVersionInfo = {'N', 'E', 'T', 'C', 'O', 'D', 'E',
                                                              ' ', '1', '.', '0', '2', 0};
inline constexpr std::size_t kMacBytes = 16;
inline constexpr std::size_t kNonceBytes = 24;
inline constexpr std::size_t kPrivateTokenBytes = 1024;
inline constexpr std::size_t kChallengeTokenBytes = 300;
inline constexpr std::size_t kMaxPayloadBytes = 1200;
inline constexpr std::size_t kMaxPacketBytes = 1300;
inline constexpr std::size_t kRequestBytes = 1078;
inline constexpr std::size_t kMaxServerAddresses = 32;
inline constexpr std::size_t kReplayWindow = 256;
inline constexpr double kPacketInterval = 0.1;  // handshake and keep-alive sends
inline constexpr int kRedundantDisconnects = 10;

enum class PacketType : std::uint8_t {
    Request = 0,
    Denied = 1,
    Challenge = 2,
    Response = 3,
    KeepAlive = 4,
    Payload = 5,
    Disconnect = 6,
};

using Nonce = std::array<std::uint8_t, kNonceBytes>;
using Mac = std::array<std::uint8_t, kMacBytes>;

// Crypto, initialising libsodium on first use.
void random_bytes(std::uint8_t* out, std::size_t size);
bool ensure_sodium();

// The decrypted contents of a private connect token.
struct PrivateToken {
    ClientId client_id = 0;
    std::int32_t timeout_seconds = 0;
    std::vector<Address> server_addresses;
    Key client_to_server_key{};
    Key server_to_client_key{};
    UserData user_data{};
};

// Address lists as tokens hold them: count u32, then type, bytes and port of each.
bool write_addresses(wire::Writer& out, const std::vector<Address>& addresses);
bool read_addresses(wire::Reader& in, std::vector<Address>& addresses);

// Seals a private token; false on a bad address list or crypto failure.
bool seal_private_token(const PrivateToken& token, std::uint64_t protocol_id,
                        std::uint64_t expire_timestamp, const Nonce& nonce, const Key& key,
                        std::array<std::uint8_t, kPrivateTokenBytes>& out);
std::optional<PrivateToken> open_private_token(std::span<const std::uint8_t> sealed,
                                               std::uint64_t protocol_id,
                                               std::uint64_t expire_timestamp, const Nonce& nonce,
                                               const Key& key);

struct ChallengeToken {
    ClientId client_id = 0;
    UserData user_data{};
};
std::array<std::uint8_t, kChallengeTokenBytes> seal_challenge_token(const ChallengeToken& token,
                                                                    std::uint64_t sequence,
                                                                    const Key& key);
std::optional<ChallengeToken> open_challenge_token(std::span<const std::uint8_t> sealed,
                                                   std::uint64_t sequence, const Key& key);

// Connection request: always kRequestBytes.
struct Request {
    std::uint64_t protocol_id = 0;
    std::uint64_t expire_timestamp = 0;
    Nonce nonce{};
    std::span<const std::uint8_t> private_token;  // kPrivateTokenBytes, still sealed
};
std::array<std::uint8_t, kRequestBytes> write_request(std::uint64_t protocol_id,
                                                      std::uint64_t expire_timestamp,
                                                      const Nonce& nonce,
                                                      std::span<const std::uint8_t> private_token);
// Checks size, version info and protocol id only.
std::optional<Request> read_request(std::span<const std::uint8_t> packet,
                                    std::uint64_t protocol_id);

// Encrypts one packet of any type but Request into out; returns its size, 0 on failure.
std::size_t write_packet(PacketType type, std::uint64_t sequence,
                         std::span<const std::uint8_t> body, std::uint64_t protocol_id,
                         const Key& key, std::span<std::uint8_t, kMaxPacketBytes> out);

// Replay protection of one connection.
class ReplayProtection {
  public:
    ReplayProtection() { received_.fill(kEmpty); }
    bool already_received(std::uint64_t sequence) const;
    void mark_received(std::uint64_t sequence);

  private:
    static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
    std::uint64_t newest_ = 0;
    std::array<std::uint64_t, kReplayWindow> received_{};
};

// Which packet types a side accepts.
struct Accepts {
    std::uint8_t type_mask;  // bit per PacketType
    bool allows(PacketType type) const { return (type_mask >> static_cast<int>(type)) & 1; }
};
inline constexpr Accepts kServerAccepts{(1 << 3) | (1 << 4) | (1 << 5) | (1 << 6)};
inline constexpr Accepts kClientAccepts{(1 << 1) | (1 << 2) | (1 << 4) | (1 << 5) | (1 << 6)};

struct DecodedPacket {
    PacketType type;
    std::uint64_t sequence;
    std::span<const std::uint8_t> body;  // decrypted, inside the caller's scratch buffer
};

// Peeks at the header without decrypting: the type, or none when the header is malformed.
struct Header {
    PacketType type;
    std::uint64_t sequence;
    std::size_t body_bytes;
};
std::optional<Header> read_header(std::span<const std::uint8_t> packet, Accepts accepts);

// Reads an encrypted packet through every check in order; marks the sequence received in
// replay (when given) only after successful decryption.
std::optional<DecodedPacket> read_packet(std::span<const std::uint8_t> packet, Accepts accepts,
                                         std::uint64_t protocol_id, const Key& key,
                                         ReplayProtection* replay,
                                         std::span<std::uint8_t, kMaxPacketBytes> scratch);

}  // namespace transport::netcode
