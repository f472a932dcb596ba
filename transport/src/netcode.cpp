/*
 * Encodes and decodes the encrypted connection protocol: address lists, private tokens, challenge
 * tokens, the connection request and the numbered packets that follow. Tokens and packets are
 * sealed with libsodium's ChaCha20-Poly1305 functions, so opening them needs the same key, nonce
 * and associated data as sealing. The request travels in the clear around an already sealed
 * private token. Other packets have a clear prefix and sequence, from which read_packet rebuilds
 * nonce and associated data; it consults the replay record before decrypting and updates it
 * afterwards. Malformed input gives an empty result or false.
 */
#include "netcode.hpp"

#include <arpa/inet.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace transport::netcode {
namespace {

constexpr std::uint8_t kAddressIpv4 = 1;
constexpr std::uint8_t kAddressIpv6 = 2;

// Leaves the first four bytes zero and puts the sequence behind them, lowest byte first: 0x0102
// sets byte 4 to 0x02 and byte 5 to 0x01. A sequence must not be used twice with one key, as this
// cipher requires a fresh nonce per message.
std::array<std::uint8_t, 12> sequence_nonce(std::uint64_t sequence) {
    std::array<std::uint8_t, 12> nonce{};
    for (int i = 0; i < 8; ++i)
        nonce[4 + i] = static_cast<std::uint8_t>(sequence >> (8 * i));
    return nonce;
}

// The two integers take 16 of the 29 bytes, leaving 13 for kVersionInfo. The expiry stands
// unencrypted in the request; being bound here, a changed expiry makes the token fail to open.
std::array<std::uint8_t, 29> token_associated_data(std::uint64_t protocol_id,
                                                   std::uint64_t expire_timestamp) {
    std::array<std::uint8_t, 29> ad{};
    wire::Writer out(ad);
    out.bytes(kVersionInfo.data(), kVersionInfo.size());
    out.uint(protocol_id);
    out.uint(expire_timestamp);
    return ad;
}

// Binds the clear prefix to the ciphertext, so a changed packet type or sequence length makes
// decryption fail.
std::array<std::uint8_t, 22> packet_associated_data(std::uint64_t protocol_id,
                                                    std::uint8_t prefix) {
    std::array<std::uint8_t, 22> ad{};
    wire::Writer out(ad);
    out.bytes(kVersionInfo.data(), kVersionInfo.size());
    out.uint(protocol_id);
    out.byte(prefix);
    return ad;
}

// Fewest bytes that hold the sequence, at least one: 0 and 255 take 1, 256 takes 2. Stopping at 8
// avoids a shift by 64 bits, which is undefined.
std::size_t sequence_bytes(std::uint64_t sequence) {
    std::size_t n = 1;
    while (n < 8 && (sequence >> (8 * n)) != 0)
        ++n;
    return n;
}

// The default covers the types without a body. read_header checks Payload by a range of its own
// and does not ask here.
std::size_t expected_body_bytes(PacketType type) {
    switch (type) {
        case PacketType::Challenge:
        case PacketType::Response:
            return 8 + kChallengeTokenBytes;
        case PacketType::KeepAlive:
            return 8;
        default:
            return 0;
    }
}

}  // namespace

// The static runs the setup once, even with several threads calling. sodium_init returns 1 when
// the library was already set up, hence the test for not negative.
bool ensure_sodium() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

void random_bytes(std::uint8_t* out, std::size_t size) {
    ensure_sodium();
    randombytes_buf(out, size);
}

// Writes a 32-bit count, then type, address and port for each entry. On false, part of the list
// may already be in the output, so the caller must discard it.
bool write_addresses(wire::Writer& out, const std::vector<Address>& addresses) {
    if (addresses.empty() || addresses.size() > kMaxServerAddresses)
        return false;
    out.uint(static_cast<std::uint32_t>(addresses.size()));
    for (const Address& address : addresses) {
        if (address.sockaddr_ptr()->sa_family == AF_INET) {
            auto* v4 = reinterpret_cast<const sockaddr_in*>(address.sockaddr_ptr());
            out.byte(kAddressIpv4);
            // The four bytes are copied in network order, as the socket structure holds them.
            out.bytes(reinterpret_cast<const std::uint8_t*>(&v4->sin_addr), 4);
        } else if (address.sockaddr_ptr()->sa_family == AF_INET6) {
            auto* v6 = reinterpret_cast<const sockaddr_in6*>(address.sockaddr_ptr());
            out.byte(kAddressIpv6);
            const std::uint8_t* b = v6->sin6_addr.s6_addr;
            for (int i = 0; i < 8; ++i) {
                // Joins two network-order bytes into a number, 0x20 and 0x01 into 0x2001, and
                // leaves the byte order of the output to the writer. read_addresses splits it
                // again the same way.
                out.uint(static_cast<std::uint16_t>((b[2 * i] << 8) | b[2 * i + 1]));
            }
        } else {
            return false;
        }
        out.uint(static_cast<std::uint16_t>(address.port()));
    }
    return out.ok();
}

// Reads what write_addresses wrote. A false result can leave the entries read so far in the list.
bool read_addresses(wire::Reader& in, std::vector<Address>& addresses) {
    std::uint32_t count = 0;
    // The count is bounded before the loop, so a damaged one cannot make the list grow beyond the
    // limit.
    if (!in.uint(count) || count == 0 || count > kMaxServerAddresses)
        return false;
    addresses.clear();
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint8_t type = 0;
        if (!in.uint(type))
            return false;
        // Zeroed so that fields not sent, such as the IPv6 scope id, are 0 in the result.
        sockaddr_storage storage{};
        if (type == kAddressIpv4) {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
            std::uint16_t port = 0;
            if (!in.bytes(reinterpret_cast<std::uint8_t*>(&v4->sin_addr), 4) || !in.uint(port)) {
                return false;
            }
            v4->sin_family = AF_INET;
            // The port travels as a plain number, and the socket structure wants it in network
            // order.
            v4->sin_port = htons(port);
            addresses.push_back(
                Address::from_sockaddr(reinterpret_cast<sockaddr*>(v4), sizeof *v4));
        } else if (type == kAddressIpv6) {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
            for (int g = 0; g < 8; ++g) {
                std::uint16_t group = 0;
                if (!in.uint(group))
                    return false;
                v6->sin6_addr.s6_addr[2 * g] = static_cast<std::uint8_t>(group >> 8);
                v6->sin6_addr.s6_addr[2 * g + 1] = static_cast<std::uint8_t>(group);
            }
            std::uint16_t port = 0;
            if (!in.uint(port))
                return false;
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(port);
            addresses.push_back(
                Address::from_sockaddr(reinterpret_cast<sockaddr*>(v6), sizeof *v6));
        } else {
            return false;
        }
    }
    return true;
}

// Seals the token into a block of fixed size. Protocol id, expiry and nonce are not stored inside,
// so whoever opens it must be given the same values.
bool seal_private_token(const PrivateToken& token, std::uint64_t protocol_id,
                        std::uint64_t expire_timestamp, const Nonce& nonce, const Key& key,
                        std::array<std::uint8_t, kPrivateTokenBytes>& out) {
    if (!ensure_sodium())
        return false;
    std::array<std::uint8_t, kPrivateTokenBytes> plain{};
    wire::Writer w(plain);
    w.uint(token.client_id);
    w.uint(static_cast<std::uint32_t>(token.timeout_seconds));
    if (!write_addresses(w, token.server_addresses))
        return false;
    w.bytes(token.client_to_server_key.data(), token.client_to_server_key.size());
    w.bytes(token.server_to_client_key.data(), token.server_to_client_key.size());
    w.bytes(token.user_data.data(), token.user_data.size());
    // The end of the block has to stay free for the authentication tag.
    if (!w.ok() || w.pos() > kPrivateTokenBytes - kMacBytes)
        return false;
    auto ad = token_associated_data(protocol_id, expire_timestamp);
    unsigned long long sealed = 0;
    // Encrypts the zero padding too, so the sealed size is the same for one address as for many.
    int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(
        out.data(), &sealed, plain.data(), kPrivateTokenBytes - kMacBytes, ad.data(), ad.size(),
        nullptr, nonce.data(), key.data());
    // The plain text holds both session keys. sodium_memzero is used because a compiler may drop a
    // plain memset on a buffer that is not read again.
    sodium_memzero(plain.data(), plain.size());
    return rc == 0 && sealed == kPrivateTokenBytes;
}

std::optional<PrivateToken> open_private_token(std::span<const std::uint8_t> sealed,
                                               std::uint64_t protocol_id,
                                               std::uint64_t expire_timestamp, const Nonce& nonce,
                                               const Key& key) {
    if (sealed.size() != kPrivateTokenBytes || !ensure_sodium())
        return std::nullopt;
    std::array<std::uint8_t, kPrivateTokenBytes> plain{};
    auto ad = token_associated_data(protocol_id, expire_timestamp);
    unsigned long long opened = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &opened, nullptr, sealed.data(),
                                                   sealed.size(), ad.data(), ad.size(),
                                                   nonce.data(), key.data()) != 0) {
        return std::nullopt;
    }
    PrivateToken token;
    // Reads fields in the order they were sealed; the padding behind the user data is left unread.
    wire::Reader r(std::span<const std::uint8_t>(plain.data(), opened));
    std::uint32_t timeout = 0;
    bool ok = r.uint(token.client_id) && r.uint(timeout) &&
              read_addresses(r, token.server_addresses) &&
              r.bytes(token.client_to_server_key.data(), token.client_to_server_key.size()) &&
              r.bytes(token.server_to_client_key.data(), token.server_to_client_key.size()) &&
              r.bytes(token.user_data.data(), token.user_data.size());
    // Wipes before looking at ok, so the keys are cleared from the buffer on a failed read as
    // well.
    sodium_memzero(plain.data(), plain.size());
    if (!ok)
        return std::nullopt;
    // Undoes the cast made when sealing: -1 was stored as 0xFFFFFFFF and comes back as -1.
    token.timeout_seconds = static_cast<std::int32_t>(timeout);
    return token;
}

// The nonce comes from the sequence, so the sequence has to reach whoever opens the token, and
// each token under a key needs its own. No associated data is bound.
std::array<std::uint8_t, kChallengeTokenBytes> seal_challenge_token(const ChallengeToken& token,
                                                                    std::uint64_t sequence,
                                                                    const Key& key) {
    ensure_sodium();
    std::array<std::uint8_t, kChallengeTokenBytes> plain{};
    wire::Writer w(plain);
    w.uint(token.client_id);
    w.bytes(token.user_data.data(), token.user_data.size());
    std::array<std::uint8_t, kChallengeTokenBytes> out{};
    auto nonce = sequence_nonce(sequence);
    unsigned long long sealed = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &sealed, plain.data(),
                                              kChallengeTokenBytes - kMacBytes, nullptr, 0, nullptr,
                                              nonce.data(), key.data());
    return out;
}

std::optional<ChallengeToken> open_challenge_token(std::span<const std::uint8_t> sealed,
                                                   std::uint64_t sequence, const Key& key) {
    if (sealed.size() != kChallengeTokenBytes || !ensure_sodium())
        return std::nullopt;
    std::array<std::uint8_t, kChallengeTokenBytes> plain{};
    auto nonce = sequence_nonce(sequence);
    unsigned long long opened = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(plain.data(), &opened, nullptr, sealed.data(),
                                                  sealed.size(), nullptr, 0, nonce.data(),
                                                  key.data()) != 0) {
        return std::nullopt;
    }
    ChallengeToken token;
    wire::Reader r(std::span<const std::uint8_t>(plain.data(), opened));
    if (!r.uint(token.client_id) || !r.bytes(token.user_data.data(), token.user_data.size())) {
        return std::nullopt;
    }
    return token;
}

// The nonce goes out in the clear because the reader needs it to open the token.
std::array<std::uint8_t, kRequestBytes> write_request(std::uint64_t protocol_id,
                                                      std::uint64_t expire_timestamp,
                                                      const Nonce& nonce,
                                                      std::span<const std::uint8_t> private_token) {
    std::array<std::uint8_t, kRequestBytes> out{};
    wire::Writer w(out);
    w.byte(static_cast<std::uint8_t>(PacketType::Request));
    w.bytes(kVersionInfo.data(), kVersionInfo.size());
    w.uint(protocol_id);
    w.uint(expire_timestamp);
    w.bytes(nonce.data(), nonce.size());
    // A token shorter than the fixed size leaves zeros at the end, a longer one is cut.
    w.bytes(private_token.data(), std::min(private_token.size(), kPrivateTokenBytes));
    return out;
}

// Checks version and protocol id but does not open the token. The returned private_token points
// into packet, whose bytes must outlive the request.
std::optional<Request> read_request(std::span<const std::uint8_t> packet,
                                    std::uint64_t protocol_id) {
    // The exact size is tested first, so the type byte exists.
    if (packet.size() != kRequestBytes || packet[0] != 0)
        return std::nullopt;
    wire::Reader r(packet.subspan(1));
    std::array<std::uint8_t, kVersionInfo.size()> version{};
    Request request;
    r.bytes(version.data(), version.size());
    if (version != kVersionInfo)
        return std::nullopt;
    r.uint(request.protocol_id);
    if (request.protocol_id != protocol_id)
        return std::nullopt;
    r.uint(request.expire_timestamp);
    r.bytes(request.nonce.data(), request.nonce.size());
    if (!r.view(kPrivateTokenBytes, request.private_token))
        return std::nullopt;
    return request;
}

// Writes prefix, sequence, ciphertext and tag, and returns the total length, or 0 on failure.
// Requests are refused because they have their own unencrypted layout.
std::size_t write_packet(PacketType type, std::uint64_t sequence,
                         std::span<const std::uint8_t> body, std::uint64_t protocol_id,
                         const Key& key, std::span<std::uint8_t, kMaxPacketBytes> out) {
    if (type == PacketType::Request || body.size() > kMaxPayloadBytes || !ensure_sodium())
        return 0;
    std::size_t seq_bytes = sequence_bytes(sequence);
    // The upper four bits hold the number of sequence bytes, the lower four the type. Sequence 300
    // with type value 5 gives 0x25, followed by 0x2C and 0x01.
    auto prefix = static_cast<std::uint8_t>((seq_bytes << 4) | static_cast<std::uint8_t>(type));
    out[0] = prefix;
    for (std::size_t i = 0; i < seq_bytes; ++i)
        out[1 + i] = static_cast<std::uint8_t>(sequence >> (8 * i));
    std::size_t header = 1 + seq_bytes;
    auto ad = packet_associated_data(protocol_id, prefix);
    auto nonce = sequence_nonce(sequence);
    unsigned long long sealed = 0;
    if (crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + header, &sealed, body.data(),
                                                  body.size(), ad.data(), ad.size(), nullptr,
                                                  nonce.data(), key.data()) != 0) {
        return 0;
    }
    return header + sealed;
}

// Tells whether a sequence was seen or has fallen out of the window. With a window of 256 and
// newest 1000, 744 is too old and 745 is looked up in its slot.
bool ReplayProtection::already_received(std::uint64_t sequence) const {
    if (sequence + kReplayWindow <= newest_)
        return true;
    std::uint64_t stored = received_[sequence % kReplayWindow];
    // A slot is shared by sequences a whole window apart. An equal entry means a repeat, a larger
    // one that a newer packet took the slot, and a smaller one is left from an earlier round.
    return stored != kEmpty && stored >= sequence;
}

// Expects that already_received returned false for this sequence; otherwise it could overwrite a
// newer entry in the slot.
void ReplayProtection::mark_received(std::uint64_t sequence) {
    if (sequence > newest_)
        newest_ = sequence;
    received_[sequence % kReplayWindow] = sequence;
}

// Examines the clear part and the lengths. Nothing is authenticated yet, so the header proves
// nothing until read_packet has decrypted the body.
std::optional<Header> read_header(std::span<const std::uint8_t> packet, Accepts accepts) {
    // The shortest packet has a prefix, one sequence byte and the tag. This also makes reading the
    // first byte valid.
    if (packet.size() < 1 + 1 + kMacBytes || packet.size() > kMaxPacketBytes)
        return std::nullopt;
    std::uint8_t prefix = packet[0];
    std::uint8_t type_value = prefix & 0x0f;
    if (type_value >= 7)
        return std::nullopt;
    auto type = static_cast<PacketType>(type_value);
    if (type == PacketType::Request || !accepts.allows(type))
        return std::nullopt;
    std::size_t seq_bytes = prefix >> 4;
    if (seq_bytes < 1 || seq_bytes > 8)
        return std::nullopt;
    // Keeps the unsigned subtraction below from wrapping: with 8 sequence bytes, at least 9 plus
    // the tag are needed.
    if (packet.size() < 1 + seq_bytes + kMacBytes)
        return std::nullopt;
    std::size_t body_bytes = packet.size() - 1 - seq_bytes - kMacBytes;
    if (type == PacketType::Payload) {
        if (body_bytes < 1 || body_bytes > kMaxPayloadBytes)
            return std::nullopt;
    } else if (body_bytes != expected_body_bytes(type)) {
        return std::nullopt;
    }
    std::uint64_t sequence = 0;
    // Widened to 64 bits before shifting, as the eighth byte moves by 56 bits and would not fit an
    // int.
    for (std::size_t i = 0; i < seq_bytes; ++i)
        sequence |= std::uint64_t{packet[1 + i]} << (8 * i);
    return Header{type, sequence, body_bytes};
}

// The returned body points into scratch and lasts until that buffer is reused. Any failure gives
// the same empty result, without a reason.
std::optional<DecodedPacket> read_packet(std::span<const std::uint8_t> packet, Accepts accepts,
                                         std::uint64_t protocol_id, const Key& key,
                                         ReplayProtection* replay,
                                         std::span<std::uint8_t, kMaxPacketBytes> scratch) {
    auto header = read_header(packet, accepts);
    if (!header)
        return std::nullopt;
    // Handshake types skip the replay check, as does a call with a null replay.
    bool replay_checked = header->type == PacketType::KeepAlive ||
                          header->type == PacketType::Payload ||
                          header->type == PacketType::Disconnect;
    // A cheap test that spares decrypting a repeated packet.
    if (replay_checked && replay != nullptr && replay->already_received(header->sequence)) {
        return std::nullopt;
    }
    std::size_t seq_bytes = packet[0] >> 4;
    // Uses the prefix byte as received, which must equal the one write_packet sealed with.
    auto ad = packet_associated_data(protocol_id, packet[0]);
    auto nonce = sequence_nonce(header->sequence);
    unsigned long long opened = 0;
    if (!ensure_sodium() ||
        crypto_aead_chacha20poly1305_ietf_decrypt(
            scratch.data(), &opened, nullptr, packet.data() + 1 + seq_bytes,
            packet.size() - 1 - seq_bytes, ad.data(), ad.size(), nonce.data(), key.data()) != 0) {
        return std::nullopt;
    }
    // Marked after decryption has succeeded. Before that, a damaged sequence could move the window
    // forward and shut out genuine packets.
    if (replay_checked && replay != nullptr)
        replay->mark_received(header->sequence);
    return DecodedPacket{header->type, header->sequence,
                         std::span<const std::uint8_t>(scratch.data(), opened)};
}

}  // namespace transport::netcode
