// The channel layer between two connection ends wired back to back, without netcode.

#include <gtest/gtest.h>

#include "ack_ranges.hpp"
#include "connection.hpp"
#include "support.hpp"

namespace transport {
namespace {

using channels::Connection;

struct Wire final : channels::PacketSink {
    std::vector<Bytes> packets;
    void emit(std::span<const std::uint8_t> payload) override {
        EXPECT_LE(payload.size(), 1200u);
        packets.emplace_back(payload.begin(), payload.end());
    }
};

struct Pair {
    explicit Pair(std::uint64_t budget = 0)
        : config(test::channel_table(budget)),
          a(config.server_channels, config.client_channels, budget, 0),
          b(config.client_channels, config.server_channels, budget, 0) {}
    // One send step of each end; returns how many packets went a to b.
    std::size_t exchange(double now) {
        a.advance(now);
        b.advance(now);
        Wire ab, ba;
        a.build_packets(ab);
        for (auto& p : ab.packets)
            b.process_packet(p);
        b.build_packets(ba);
        for (auto& p : ba.packets)
            a.process_packet(p);
        return ab.packets.size();
    }
    ConnectionConfig config;
    Connection a;
    Connection b;
};

TEST(ChannelLayer, SmallMessagesShareAPacketInListOrder) {
    Pair pair;
    pair.a.send_message(3, share({3}));
    pair.a.send_message(4, share({4}));
    pair.a.send_message(0, share({0}));
    EXPECT_EQ(pair.exchange(0), 1u);
    for (std::uint8_t channel : {0, 3, 4}) {
        auto m = pair.b.receive_message(channel);
        ASSERT_TRUE(m.has_value()) << int(channel);
        EXPECT_EQ(*m, Bytes{channel});
    }
}

TEST(ChannelLayer, FreeBytesFollowQueuedAndAcknowledgedMessages) {
    Pair pair;
    const std::uint64_t limit = 5 * 1024 * 1024;
    EXPECT_EQ(pair.a.available_memory(0), limit);
    EXPECT_EQ(pair.a.available_memory(9), std::nullopt);
    pair.a.send_message(0, share(Bytes(300'000)));
    EXPECT_EQ(pair.a.available_memory(0), limit - 300'000);
    pair.exchange(0);  // sent and acknowledged in one round trip
    EXPECT_EQ(pair.a.available_memory(0), limit);
    EXPECT_EQ(pair.b.receive_message(0)->size(), 300'000u);
}

TEST(ChannelLayer, ReliableMessagesWaitForTheNextBudgetUnreliableOnesAreDropped) {
    Pair pair(5000);
    for (int i = 0; i < 4; ++i)
        pair.a.send_message(0, share(Bytes(2000, static_cast<std::uint8_t>(i))));
    for (int i = 0; i < 4; ++i)
        pair.a.send_message(2, share(Bytes(2000)));
    pair.exchange(0);
    int reliable = 0, unreliable = 0;
    while (pair.b.receive_message(0))
        ++reliable;
    while (pair.b.receive_message(2))
        ++unreliable;
    EXPECT_EQ(reliable, 2);    // 4000 of the 5000 bytes
    EXPECT_EQ(unreliable, 0);  // 1000 left: every 2000-byte one is over it
    pair.exchange(0.001);
    while (pair.b.receive_message(0))
        ++reliable;
    while (pair.b.receive_message(2))
        ++unreliable;
    EXPECT_EQ(reliable, 4);
    EXPECT_EQ(unreliable, 0);
}

TEST(ChannelLayer, LostPacketsAreResentAfterTheResendTime) {
    Pair pair;
    pair.a.send_message(1, share({1, 1}));
    pair.a.advance(0);
    Wire lost;
    pair.a.build_packets(lost);  // never delivered
    ASSERT_EQ(lost.packets.size(), 1u);
    EXPECT_EQ(pair.exchange(0.05), 0u) << "channel 1 resends after 100 ms, not before";
    EXPECT_EQ(pair.exchange(0.1), 1u);
    EXPECT_EQ(pair.b.receive_message(1), (Bytes{1, 1}));
    EXPECT_EQ(pair.exchange(0.3), 0u) << "acknowledged: nothing more to send";
}

TEST(ChannelLayer, ReceiverRefusesASlicedMessageLargerThanItsLimit) {
    // The sending end allows more than the receiving end holds.
    auto config = test::channel_table(0);
    auto big = config.server_channels;
    big[0].max_memory_usage_bytes = 64 * 1024 * 1024;
    Connection a(big, config.client_channels, 0, 0);
    Connection b(config.client_channels, config.server_channels, 0, 0);
    a.send_message(0, share(Bytes(6 * 1024 * 1024)));
    Wire wire;
    a.build_packets(wire);
    for (auto& p : wire.packets)
        b.process_packet(p);
    ASSERT_TRUE(b.error().has_value());
    EXPECT_EQ(b.error()->short_form(),
              "ReceiveChannelError { channel_id: 0, error: InvalidSliceMessage }");
}

TEST(AckRanges, RecordsRangesAndWritesThemNewestFirst) {
    channels::ReceivedRanges ranges;
    for (std::uint64_t s : {1, 2, 3, 7, 5, 6, 10, 3})
        ranges.insert(s);
    EXPECT_FALSE(ranges.insert(6));
    EXPECT_EQ(ranges.size(), 3u);  // 1-3, 5-7 and 10
    std::array<std::uint8_t, 64> buffer{};
    wire::Writer out(buffer);
    ranges.write(out, 16);
    wire::Reader in(std::span<const std::uint8_t>(buffer.data(), out.pos()));
    std::vector<std::pair<std::uint64_t, std::uint64_t>> read;
    ASSERT_TRUE(channels::read_ack_block(in, [&](auto lo, auto hi) { read.emplace_back(lo, hi); }));
    std::vector<std::pair<std::uint64_t, std::uint64_t>> expected = {{10, 10}, {5, 7}, {1, 3}};
    EXPECT_EQ(read, expected);
}

TEST(DisconnectReasonText, ShortFormsAndDescriptions) {
    using Kind = DisconnectReason::Kind;
    struct Case {
        DisconnectReason reason;
        const char* short_form;
        const char* description;
    };
    std::vector<Case> cases = {
        {{Kind::Timeout}, "Timeout", "connection timed out"},
        {{Kind::SocketError}, "SocketError", "socket error"},
        {{Kind::DisconnectedByClient}, "DisconnectedByClient", "connection terminated by client"},
        {{Kind::DisconnectedByServer}, "DisconnectedByServer", "connection terminated by server"},
        {{Kind::SendChannelError, 0, ChannelError::ReliableChannelMaxMemoryReached},
         "SendChannelError { channel_id: 0, error: ReliableChannelMaxMemoryReached }",
         "error sending on channel 0: reliable channel memory limit reached"},
        {{Kind::ReceiveChannelError, 3, ChannelError::InvalidSliceMessage},
         "ReceiveChannelError { channel_id: 3, error: InvalidSliceMessage }",
         "error receiving on channel 3: invalid fragment of a large message"},
        {{Kind::PacketEncodeError}, "PacketEncodeError", "failed to encode a packet"},
        {{Kind::PacketDecodeError},
         "PacketDecodeError",
         "received a packet that could not be decoded"},
        {{Kind::UnknownChannel, 9},
         "UnknownChannel { channel_id: 9 }",
         "received a message on unknown channel 9"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.reason.short_form(), c.short_form);
        EXPECT_EQ(c.reason.description(), c.description);
    }
    EXPECT_EQ(short_form(ChannelError::InvalidSliceMessage), "InvalidSliceMessage");
}

TEST(AddressText, ParsesAndPrintsBothFamilies) {
    struct Case {
        const char* text;
        bool ok;
    };
    for (Case c : {Case{"1.2.3.4:5", true}, Case{"[::1]:5000", true}, Case{"0.0.0.0:0", true},
                   Case{"1.2.3.4", false}, Case{"1.2.3.4:65536", false}, Case{"[::1]5", false},
                   Case{"::1:5", false}, Case{"host:5", false}, Case{"1.2.3.4:5x", false}}) {
        auto parsed = Address::parse(c.text);
        EXPECT_EQ(parsed.ok(), c.ok) << c.text;
        if (parsed.ok()) {
            EXPECT_EQ(parsed->to_string(), c.text);
        }
    }
    EXPECT_TRUE(Address::parse("0.0.0.0:7").value().is_unspecified());
    EXPECT_TRUE(Address::parse("[::]:7").value().is_unspecified());
    EXPECT_FALSE(Address::parse("[::1]:7").value() == Address::parse("[::1]:8").value());
}

}  // namespace
}  // namespace transport
