// The byte layout of connect tokens, requests and encrypted packets, checked with libsodium
// directly rather than through the code under test.

#include <gtest/gtest.h>
#include <sodium.h>

#include "netcode.hpp"
#include "transport/connect_token.hpp"

namespace transport {
namespace {

// Thirteen bytes because the closing zero counts. The same text opens the token and the associated
// data of both encryptions, and follows the type byte in a request.
const std::array<std::uint8_t, 13> kVersion = {'N', 'E', 'T', 'C', 'O', 'D', 'E',
                                               ' ', '1', '.', '0', '2', 0};

// Puts the value together from the lowest byte up, so the result does not depend on the byte order
// of the machine.
std::uint64_t u64_at(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v |= std::uint64_t{p[i]} << (8 * i);
    return v;
}
// Reads eight bytes and keeps the low four, so p needs eight readable bytes even for a 32-bit
// field.
std::uint32_t u32_at(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(u64_at(p) & 0xffffffffu);
}

// Builds one token from fixed inputs and its serialized bytes; the tests compare the two or damage
// copies. Nonce and session keys are not among the inputs, so they are compared with the token's
// fields rather than with constants.
struct TokenFixture : ::testing::Test {
    void SetUp() override {
        // sodium_init returns 1 when the library is already set up, as it is from the second test
        // on, so only a negative result is a failure.
        ASSERT_GE(sodium_init(), 0);
        for (std::size_t i = 0; i < key.size(); ++i)
            key[i] = static_cast<std::uint8_t>(200 - i);
        for (std::size_t i = 0; i < user.size(); ++i)
            user[i] = static_cast<std::uint8_t>(i);
        // One address of each kind, because they differ in length: 7 bytes for IPv4 and 19 for
        // IPv6.
        addresses = {Address::parse("127.0.0.1:40000").value(),
                     Address::parse("[2001:db8::1:2]:5000").value()};
        // The fraction .7 shows that timestamps are cut to whole seconds and not rounded: creation
        // is 1700000000 and expiry 300 more.
        token = ConnectToken::generate(std::chrono::duration<double>(1'700'000'000.7),
                                       0x1122334455667788, 300, 0xabcdef, 15, addresses, user, key)
                    .value();
        bytes = token.write();
    }
    Key key{};
    UserData user{};
    std::vector<Address> addresses;
    ConnectToken token;
    std::array<std::uint8_t, kConnectTokenBytes> bytes{};
};

// The offsets are running sums: version 13, protocol id 8, two timestamps of 8, nonce 24 and
// private part 1024 lead to 1085, where time-out and address count take 4 bytes each.
TEST_F(TokenFixture, PublicTokenHasTheStandardLayout) {
    const std::uint8_t* p = bytes.data();
    EXPECT_TRUE(std::equal(kVersion.begin(), kVersion.end(), p));
    EXPECT_EQ(u64_at(p + 13), 0x1122334455667788u);
    EXPECT_EQ(u64_at(p + 21), 1'700'000'000u);
    EXPECT_EQ(u64_at(p + 29), 1'700'000'300u);
    EXPECT_TRUE(std::equal(token.nonce.begin(), token.nonce.end(), p + 37));
    EXPECT_TRUE(std::equal(token.private_data.begin(), token.private_data.end(), p + 61));
    EXPECT_EQ(u32_at(p + 1085), 15u);
    EXPECT_EQ(u32_at(p + 1089), 2u);
    // IPv4: type 1, a.b.c.d, port little-endian.
    const std::uint8_t v4[] = {1, 127, 0, 0, 1, 0x40, 0x9c};
    // Port 40000 is 0x9c40, so 0x40 comes first.
    EXPECT_TRUE(std::equal(std::begin(v4), std::end(v4), p + 1093));
    // IPv6: type 2, eight u16 groups little-endian, port.
    const std::uint8_t v6[] = {2, 0x01, 0x20, 0xb8, 0x0d, 0,    0, 0,    0,   0,
                               0, 0,    0,    0x01, 0,    0x02, 0, 0x88, 0x13};
    // Group 2001 is stored as 01 20, the "::" stands for four zero groups, and port 5000, 0x1388,
    // ends as 88 13.
    EXPECT_TRUE(std::equal(std::begin(v6), std::end(v6), p + 1100));
    // The keys follow the last address directly: 1093 + 7 + 19 = 1119. Another address list would
    // move them and change the length of the zero padding after them.
    EXPECT_TRUE(
        std::equal(token.client_to_server_key.begin(), token.client_to_server_key.end(), p + 1119));
    EXPECT_TRUE(
        std::equal(token.server_to_client_key.begin(), token.server_to_client_key.end(), p + 1151));
    EXPECT_TRUE(
        std::all_of(p + 1183, p + kConnectTokenBytes, [](std::uint8_t b) { return b == 0; }));

    // Writing the parsed token again must give the same bytes, so reading loses no field.
    auto back = ConnectToken::read(bytes.data(), bytes.size());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->write(), bytes);
}

TEST_F(TokenFixture, PrivateTokenOpensWithTheStandardAssociatedData) {
    // 13 bytes of version, 8 of protocol id and 8 of expiry. They are bound to the private part,
    // so changing one of them makes decryption fail; the creation time between them is left out.
    std::array<std::uint8_t, 29> ad{};
    std::copy(kVersion.begin(), kVersion.end(), ad.begin());
    std::copy_n(bytes.data() + 13, 8, ad.begin() + 13);  // protocol id
    std::copy_n(bytes.data() + 29, 8, ad.begin() + 21);  // expire timestamp
    // The 1024 sealed bytes less the 16-byte MAC.
    std::array<std::uint8_t, 1008> plain{};
    unsigned long long size = 0;
    ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &size, nullptr,
                                                         token.private_data.data(), 1024, ad.data(),
                                                         ad.size(), token.nonce.data(), key.data()),
              0);
    ASSERT_EQ(size, 1008u);
    const std::uint8_t* p = plain.data();
    EXPECT_EQ(u64_at(p), 0xabcdefu);
    EXPECT_EQ(u32_at(p + 8), 15u);
    EXPECT_EQ(u32_at(p + 12), 2u);
    EXPECT_EQ(p[16], 1);
    // Client id 8, time-out 4 and address count 4 make 16, then the two addresses: the keys start
    // at 42, user data at 106 and the padding at 362.
    std::size_t keys = 16 + 7 + 19;
    // The sealed copies must equal the public ones: the server takes its keys from here and the
    // client from the public token, and both must encrypt alike.
    EXPECT_TRUE(
        std::equal(token.client_to_server_key.begin(), token.client_to_server_key.end(), p + keys));
    EXPECT_TRUE(std::equal(token.server_to_client_key.begin(), token.server_to_client_key.end(),
                           p + keys + 32));
    EXPECT_TRUE(std::equal(user.begin(), user.end(), p + keys + 64));
    EXPECT_TRUE(std::all_of(p + keys + 64 + 256, p + 1008, [](std::uint8_t b) { return b == 0; }));
}

// Sum of the fields: type 1, version 13, protocol id 8, expiry 8, nonce 24 and private part 1024
// make 1078.
TEST_F(TokenFixture, RequestPacketIs1078BytesInStandardOrder) {
    auto request = netcode::write_request(token.protocol_id, token.expire_timestamp, token.nonce,
                                          token.private_data);
    ASSERT_EQ(request.size(), 1078u);
    // The whole byte is zero: a request is not encrypted and has no sequence number, so the upper
    // four bits count none.
    EXPECT_EQ(request[0], 0);
    EXPECT_TRUE(std::equal(kVersion.begin(), kVersion.end(), request.data() + 1));
    EXPECT_EQ(u64_at(request.data() + 14), token.protocol_id);
    EXPECT_EQ(u64_at(request.data() + 22), token.expire_timestamp);
    EXPECT_TRUE(std::equal(token.nonce.begin(), token.nonce.end(), request.data() + 30));
    EXPECT_TRUE(
        std::equal(token.private_data.begin(), token.private_data.end(), request.data() + 54));
}

TEST_F(TokenFixture, ReadRefusesMalformedTokens) {
    struct Case {
        const char* name;
        std::function<void(std::array<std::uint8_t, kConnectTokenBytes>&)> spoil;
    };
    // Each entry changes one byte of a good token. The count's low byte is at 1089, and 33 is one
    // above the limit. Byte 28 is the highest byte of the creation time, so 0xff puts it far
    // beyond the expiry.
    std::vector<Case> cases = {
        {"version", [](auto& b) { b[8] = '3'; }},
        {"no addresses", [](auto& b) { b[1089] = 0; }},
        {"33 addresses", [](auto& b) { b[1089] = 33; }},
        {"unknown address type", [](auto& b) { b[1093] = 3; }},
        {"created after expiry", [](auto& b) { b[21 + 7] = 0xff; }},
    };
    for (const Case& c : cases) {
        // A new copy each time, so damage from one case cannot hide the result of the next.
        auto spoiled = bytes;
        c.spoil(spoiled);
        EXPECT_FALSE(ConnectToken::read(spoiled.data(), spoiled.size()).ok()) << c.name;
    }
    EXPECT_FALSE(ConnectToken::read(bytes.data(), bytes.size() - 1).ok());
    EXPECT_FALSE(ConnectToken::read(nullptr, 0).ok());
}

TEST(EncryptedPacket, HasPrefixSequenceAndStandardEncryption) {
    ASSERT_GE(sodium_init(), 0);
    Key key{};
    key.fill(0x5a);
    const std::uint64_t protocol = 29;
    // Needs two bytes, and they differ, so both the length and the byte order of the sequence can
    // be seen.
    const std::uint64_t sequence = 0x0102;
    const std::uint8_t body[8] = {1, 0, 0, 0, 64, 0, 0, 0};
    std::array<std::uint8_t, netcode::kMaxPacketBytes> out{};
    std::size_t size =
        netcode::write_packet(netcode::PacketType::KeepAlive, sequence, body, protocol, key, out);
    // Prefix 1, sequence 2, body 8 and MAC 16 make 27 bytes.
    ASSERT_EQ(size, 1u + 2 + 8 + 16);
    // The upper four bits count the sequence bytes and the lower four hold the type, giving 0x24.
    // The sequence follows with its low byte first.
    EXPECT_EQ(out[0], (2 << 4) | 4);
    EXPECT_EQ(out[1], 0x02);
    EXPECT_EQ(out[2], 0x01);

    // Version 13, protocol id 8 and prefix 1. Protocol 29 fits in the lowest byte, so the seven
    // after it stay zero.
    std::array<std::uint8_t, 22> ad{};
    std::copy(kVersion.begin(), kVersion.end(), ad.begin());
    ad[13] = 29;
    ad[21] = out[0];
    // Four zero bytes, then the sequence as eight little-endian bytes, so a sequence number must
    // not be used twice with one key.
    std::array<std::uint8_t, 12> nonce{};
    nonce[4] = 0x02;
    nonce[5] = 0x01;
    std::array<std::uint8_t, 8> plain{};
    unsigned long long plain_size = 0;
    // The ciphertext starts after prefix and sequence, at byte 3, and its 24 bytes are the 8 of
    // the body plus the MAC.
    ASSERT_EQ(crypto_aead_chacha20poly1305_ietf_decrypt(plain.data(), &plain_size, nullptr,
                                                        out.data() + 3, 24, ad.data(), ad.size(),
                                                        nonce.data(), key.data()),
              0);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), body));
}

TEST(EncryptedPacket, ReadingChecksEveryFieldAndReplays) {
    Key key{};
    key.fill(7);
    std::array<std::uint8_t, netcode::kMaxPacketBytes> out{}, scratch{};
    // The result is copied out because the next call reuses the same buffer.
    auto packet = [&](netcode::PacketType type, std::uint64_t seq, std::size_t body_size) {
        Bytes body(body_size, 0x33);
        std::size_t n = netcode::write_packet(type, seq, body, 29, key, out);
        return Bytes(out.begin(), out.begin() + n);
    };
    // Shared by all reads below, so their order matters: each accepted sequence number changes
    // what is accepted later.
    netcode::ReplayProtection replay;
    auto read = [&](const Bytes& p, netcode::Accepts accepts = netcode::kServerAccepts) {
        return netcode::read_packet(p, accepts, 29, key, &replay, scratch).has_value();
    };
    EXPECT_TRUE(read(packet(netcode::PacketType::Payload, 5, 10)));
    EXPECT_FALSE(read(packet(netcode::PacketType::Payload, 5, 10))) << "replayed";
    // Moves the newest number to 400. After that 100 is 300 behind and too old, while 200 is 200
    // behind, still inside the window and not seen before.
    EXPECT_TRUE(read(packet(netcode::PacketType::Payload, 400, 10)));
    EXPECT_FALSE(read(packet(netcode::PacketType::Payload, 100, 10))) << "older than the window";
    EXPECT_TRUE(read(packet(netcode::PacketType::Payload, 200, 10))) << "inside the window, new";
    EXPECT_FALSE(read(packet(netcode::PacketType::Challenge, 500, 308)))
        << "server gets no challenge";
    // Same type and size as the packet just refused, so only the accepted set makes the
    // difference.
    EXPECT_TRUE(read(packet(netcode::PacketType::Challenge, 501, 308), netcode::kClientAccepts));
    EXPECT_FALSE(read(packet(netcode::PacketType::Response, 502, 308), netcode::kClientAccepts));

    Bytes good = packet(netcode::PacketType::KeepAlive, 600, 8);
    Bytes tampered = good;
    tampered.back() ^= 1;
    EXPECT_FALSE(read(tampered)) << "MAC";
    // Marking the number before the MAC was checked would let a forged packet block the real one
    // with the same sequence.
    EXPECT_TRUE(read(good)) << "a failed decryption does not mark the sequence";
    // Correctly sealed, but a keep-alive body must have exactly 8 bytes.
    Bytes wrong_size = packet(netcode::PacketType::KeepAlive, 601, 9);
    EXPECT_FALSE(read(wrong_size));
    Bytes bad_type = packet(netcode::PacketType::KeepAlive, 602, 8);
    // Keeps the sequence length and puts in 7, which is no packet type.
    bad_type[0] = (bad_type[0] & 0xf0) | 7;
    EXPECT_FALSE(read(bad_type));
    Bytes no_sequence = packet(netcode::PacketType::KeepAlive, 603, 8);
    // Claims zero sequence bytes; an encrypted packet needs at least one.
    no_sequence[0] &= 0x0f;
    EXPECT_FALSE(read(no_sequence));
    Bytes nine_bytes = packet(netcode::PacketType::KeepAlive, 604, 8);
    // Claims nine sequence bytes, more than a 64-bit number can have.
    nine_bytes[0] = (9 << 4) | 4;
    EXPECT_FALSE(read(nine_bytes));
    EXPECT_FALSE(read(Bytes(17, 0x14))) << "shorter than 18";
    EXPECT_FALSE(read(packet(netcode::PacketType::Payload, 605, 0))) << "empty payload";
    // A payload over the size limit is refused by the writer as well: it returns length 0 in place
    // of a packet.
    EXPECT_EQ(netcode::write_packet(netcode::PacketType::Payload, 606, Bytes(1201), 29, key, out),
              0u);
}

}  // namespace
}  // namespace transport
