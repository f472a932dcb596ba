// The channel layer between two connection ends wired back to back, without netcode.

#include <gtest/gtest.h>

#include "ack_ranges.hpp"
#include "connection.hpp"
#include "support.hpp"

namespace transport {
namespace {

using channels::Connection;

// Keeps a copy of each emitted payload, so a test can count the packets and then deliver or drop
// them. It also checks that no packet is larger than 1200 bytes.
struct Wire final : channels::PacketSink {
    std::vector<Bytes> packets;
    void emit(std::span<const std::uint8_t> payload) override {
        EXPECT_LE(payload.size(), 1200u);
        packets.emplace_back(payload.begin(), payload.end());
    }
};

// Two connections joined directly. The channel lists are swapped for b, so the channels a sends on
// are the ones b receives on, and the other way round.
struct Pair {
    explicit Pair(std::uint64_t budget = 0)
        : config(test::channel_table(budget)),
          a(config.server_channels, config.client_channels, budget, 0),
          b(config.client_channels, config.server_channels, budget, 0) {}
    // One send step of each end; returns how many packets went a to b.
    std::size_t exchange(double now) { return step(now, true); }
    // The same, with everything b sends back lost.
    std::size_t exchange_losing_replies(double now) { return step(now, false); }
    // Both clocks move first, then a builds, b processes, and b builds its answer. That answer can
    // already acknowledge what a just sent, so one call is a full round trip for a's messages.
    // What b sends reaches a after a has built, so a can react to it no earlier than the next
    // call.
    std::size_t step(double now, bool replies_arrive) {
        a.advance(now);
        b.advance(now);
        Wire ab, ba;
        a.build_packets(ab);
        for (auto& p : ab.packets)
            b.process_packet(p);
        b.build_packets(ba);
        for (auto& p : ba.packets) {
            // A lost reply was still built, so b takes its acknowledgement as sent.
            if (replies_arrive)
                a.process_packet(p);
        }
        return ab.packets.size();
    }
    // Must stay above a and b: members are initialised in declaration order, and both are built
    // from its lists.
    ConnectionConfig config;
    Connection a;
    Connection b;
};

TEST(ChannelLayer, SmallMessagesShareAPacketInListOrder) {
    // Queued as 3, 4, 0 and expected in one packet. The payload is the channel number, so a
    // message on the wrong channel would show.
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
    // Channel 9 is not in the table, which gives no value rather than 0.
    EXPECT_EQ(pair.a.available_memory(9), std::nullopt);
    pair.a.send_message(0, share(Bytes(300'000)));
    // Only the payload is charged: 5,242,880 - 300,000 = 4,942,880 bytes stay free.
    EXPECT_EQ(pair.a.available_memory(0), limit - 300'000);
    pair.exchange(0);  // sent and acknowledged in one round trip
    // The bytes come back on acknowledgement, before b's application has read the message.
    EXPECT_EQ(pair.a.available_memory(0), limit);
    EXPECT_EQ(pair.b.receive_message(0)->size(), 300'000u);
}

TEST(ChannelLayer, ReliableMessagesWaitForTheNextBudgetUnreliableOnesAreDropped) {
    // 5000 bytes per step for eight messages of 2000 bytes. Channel 0 takes 4000 for its first
    // two, since a third would need 6000. That leaves too little for channel 2.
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
    // A new step brings a new 5000 bytes: the two waiting reliable messages use 4000 of them,
    // which makes 4 in total, and channel 2 still delivers nothing.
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
    // Done by hand rather than through exchange(), so that b never sees the packet. The clock is
    // set to 0 first, as the resend time is counted from this send.
    pair.a.advance(0);
    Wire lost;
    pair.a.build_packets(lost);  // never delivered
    ASSERT_EQ(lost.packets.size(), 1u);
    EXPECT_EQ(pair.exchange(0.05), 0u) << "channel 1 resends after 100 ms, not before";
    // Exactly 100 ms after the first send is already late enough.
    EXPECT_EQ(pair.exchange(0.1), 1u);
    EXPECT_EQ(pair.b.receive_message(1), (Bytes{1, 1}));
    // 200 ms after the resend, so an unacknowledged message would have gone out again by now.
    EXPECT_EQ(pair.exchange(0.3), 0u) << "acknowledged: nothing more to send";
}

TEST(ChannelLayer, ReceiverRefusesASlicedMessageLargerThanItsLimit) {
    // The sending end allows more than the receiving end holds.
    auto config = test::channel_table(0);
    // A copy: the table that b is built from keeps its 5 MiB limit for channel 0. Without the
    // larger limit, a itself could not hold the 6 MiB message.
    auto big = config.server_channels;
    big[0].max_memory_usage_bytes = 64 * 1024 * 1024;
    Connection a(big, config.client_channels, 0, 0);
    Connection b(config.client_channels, config.server_channels, 0, 0);
    a.send_message(0, share(Bytes(6 * 1024 * 1024)));
    Wire wire;
    // One build without acknowledgements sends no more than a window of slices, so b has to refuse
    // the message before all of it has arrived.
    a.build_packets(wire);
    for (auto& p : wire.packets)
        b.process_packet(p);
    ASSERT_TRUE(b.error().has_value());
    EXPECT_EQ(b.error()->short_form(),
              "ReceiveChannelError { channel_id: 0, error: InvalidSliceMessage }");
}

TEST(ChannelLayer, OnlyWhatDoesNotFitOnePacketIsSliced) {
    // packets is how many must leave a in a single step. 1136 bytes is the largest message that
    // still fits one packet on both channels; 1137 needs two.
    struct Case {
        std::uint8_t channel;
        std::size_t size;
        std::size_t packets;
    };
    // 1100: a relayed video chunk.
    for (Case c : {Case{3, 1100, 1}, Case{3, 1136, 1}, Case{3, 1137, 2}, Case{0, 1136, 1},
                   Case{0, 1137, 2}, Case{0, 3000, 3}}) {
        SCOPED_TRACE(std::to_string(c.channel) + ": " + std::to_string(c.size));
        // A new pair for each case, so nothing queued or unacknowledged carries over into the
        // packet count.
        Pair pair;
        Bytes message(c.size);
        for (std::size_t i = 0; i < message.size(); ++i)
            message[i] = static_cast<std::uint8_t>(i * 7);
        pair.a.send_message(c.channel, share(message));
        EXPECT_EQ(pair.exchange(0), c.packets);
        EXPECT_EQ(pair.b.receive_message(c.channel), message);
    }
}

// An end with nothing to send answers data only after the ack delay, unless a reliable message
// waits on it; an end with data to send puts the acknowledgement inside it.
TEST(ChannelLayer, AcknowledgementsRideOnDataOrWaitForTheDelay) {
    Pair pair;
    // Counts b's packets that carry nothing but an acknowledgement; it accumulates over the whole
    // test, so the checks below read 0, 1, 1 and 2.
    auto ack_only = [&] { return pair.b.counts().ack_only_sent; };
    pair.a.send_message(2, share({1}));
    pair.exchange(0);
    EXPECT_EQ(ack_only(), 0u) << "unreliable data is acknowledged after the delay";
    pair.exchange(0.005);
    EXPECT_EQ(ack_only(), 0u);
    pair.exchange(0.02);
    EXPECT_EQ(ack_only(), 1u);
    // The message left at 0 and its acknowledgement came at 0.02, so a measured about 20 ms,
    // including the time b waited.
    EXPECT_GT(pair.a.network_info().rtt_seconds, 0.015);

    for (int i = 0; i < 20; ++i) {
        double now = 0.1 + i * 0.001;
        pair.a.send_message(2, share({2}));
        pair.b.send_message(3, share({3}));
        // Both ends send in each step, and b's data carries the acknowledgement back at the same
        // clock value. These 20 quick round trips pull the estimate below 15 ms again.
        pair.exchange(now);
    }
    EXPECT_EQ(ack_only(), 1u) << "acknowledgements went inside b's data";
    EXPECT_LT(pair.a.network_info().rtt_seconds, 0.015);

    pair.a.send_message(0, share({4}));
    pair.exchange(0.2);
    EXPECT_EQ(ack_only(), 2u) << "a reliable message is acknowledged at once";
    // The message has been acknowledged within the same step, so channel 0 has its whole limit
    // free again.
    EXPECT_EQ(pair.a.available_memory(0), 5u * 1024 * 1024);
}

// Everything b sends back is lost for a while: a resends on its resend time, b delivers each
// message once, and the first acknowledgement that gets through frees a's channel.
TEST(ChannelLayer, ReliableMessagesOutliveTheLossOfEveryAcknowledgement) {
    Pair pair;
    const Bytes big(5000, 0x5c);
    pair.a.send_message(0, share(big));
    pair.a.send_message(0, share({1}));
    pair.a.send_message(1, share({2}));
    std::size_t a_to_b = 0;
    double now = 0;
    for (; now < 1.5; now += 0.01)
        a_to_b += pair.exchange_losing_replies(now);
    // 5 slices and one packet of small messages, first sent and then resent every 100 or 200 ms.
    EXPECT_GE(a_to_b, 6u * 7);
    // With a resend time of 200 ms the sends fall at 0, 0.2 and so on to 1.4, which is 8 rounds;
    // with 100 ms it is 15. The bounds of 7 and 16 leave a round of slack on each side, since now
    // is a sum of rounded steps and a resend may slip by one.
    EXPECT_LE(a_to_b, 6u * 16);
    EXPECT_EQ(pair.b.receive_message(0), big);
    EXPECT_EQ(pair.b.receive_message(0), (Bytes{1}));
    EXPECT_EQ(pair.b.receive_message(1), (Bytes{2}));
    // The resent copies must not be delivered a second time.
    EXPECT_FALSE(pair.b.receive_message(0).has_value());
    EXPECT_FALSE(pair.b.receive_message(1).has_value());
    // No acknowledgement has arrived yet, so a must still hold its messages.
    EXPECT_LT(pair.a.available_memory(0), 5u * 1024 * 1024);

    // Up to 30 steps of 10 ms, or 0.3 s, which is longer than the 200 ms resend time. The loop
    // ends as soon as channel 0 is free.
    for (int i = 0; i < 30 && pair.a.available_memory(0) != 5u * 1024 * 1024; ++i) {
        now += 0.01;
        pair.exchange(now);
    }
    EXPECT_EQ(pair.a.available_memory(0), 5u * 1024 * 1024);
    EXPECT_EQ(pair.a.available_memory(1), 256u * 1024);
    // A second is longer than both resend times, so a message still held would go out here.
    EXPECT_EQ(pair.exchange(now + 1.0), 0u) << "nothing left to resend";
    EXPECT_FALSE(pair.a.error().has_value());
    EXPECT_FALSE(pair.b.error().has_value());
}

// A 4 MiB message goes out one window at a time, each once its predecessor is acknowledged, so
// a receiver reading once per step never sees more than a window arrive at once.
TEST(ChannelLayer, AReliableBurstGoesOutAWindowAtATime) {
    Pair pair(4 * 1024 * 1024);
    const Bytes big(4 * 1024 * 1024, 0x3d);
    const std::size_t slices = channels::slice_count(big.size());
    // The whole slices that fit the in-flight limit, plus one more.
    const std::size_t window = channels::kInFlightBytes / channels::kSliceBytes + 1;
    pair.a.send_message(0, share(big));
    std::size_t total = 0;
    double now = 0;
    // The time limit ends the loop after about 1000 steps if the sender stalls.
    for (; total < slices && now < 1.0; now += 0.001) {
        std::size_t sent = pair.exchange(now);
        EXPECT_LE(sent, window);
        total += sent;
    }
    // A resent slice would count towards total as well, so the loop would end before the message
    // was whole and the next check would fail.
    EXPECT_EQ(total, slices) << "every slice once: none was resent";
    EXPECT_EQ(pair.b.receive_message(0), big);
    // One more step, in case the last acknowledgement is still on its way.
    pair.exchange(now);
    EXPECT_EQ(pair.a.available_memory(0), 5u * 1024 * 1024);
}

// Everything b sends back is lost for a second while a message larger than the window is on
// its way: the window reopens at each resend time, so a resends its first window and waits;
// the first acknowledgements that get through let the rest follow.
TEST(ChannelLayer, AWindowWhoseAcknowledgementsAreLostReopensAtTheResendTime) {
    Pair pair;
    const Bytes big(2 * 1024 * 1024, 0x6e);
    const std::size_t window = channels::kInFlightBytes / channels::kSliceBytes + 1;
    pair.a.send_message(0, share(big));
    std::size_t a_to_b = 0;
    double now = 0;
    for (; now < 1.0; now += 0.01)
        a_to_b += pair.exchange_losing_replies(now);
    // Sent at 0, then resent at 0.2, 0.4, 0.6 and 0.8.
    EXPECT_EQ(a_to_b, 5 * window);
    // b holds the first window alone, so the message can't be complete.
    EXPECT_FALSE(pair.b.receive_message(0).has_value());
    // Replies arrive again from here on. The loop runs for at most another second and stops at
    // delivery or at an error.
    for (int i = 0; i < 100 && !pair.b.error(); ++i, now += 0.01) {
        pair.exchange(now);
        if (auto m = pair.b.receive_message(0)) {
            EXPECT_EQ(*m, big);
            break;
        }
    }
    // break skips the loop's own increment, so the time is moved on here.
    pair.exchange(now + 0.01);
    EXPECT_EQ(pair.a.available_memory(0), 5u * 1024 * 1024);
    EXPECT_FALSE(pair.a.error().has_value());
    EXPECT_FALSE(pair.b.error().has_value());
}

// A hostile peer opens many early messages behind a gap that never fills: empty ones count
// their bookkeeping, so the receiver gives up within the channel's limit.
TEST(ChannelLayer, EarlyMessagesBehindAGapCountTheirBookkeeping) {
    struct Case {
        std::uint8_t channel;
        std::uint64_t limit;
    };
    for (Case c : {Case{0, 5u * 1024 * 1024}, Case{1, 256u * 1024}}) {
        SCOPED_TRACE(int(c.channel));
        Pair pair;
        std::uint64_t sequence = 0;
        std::uint64_t id = 1;  // id 0 never comes
        // The cap on id ends the loop if the receiver never gives up.
        while (!pair.b.error() && id < 1'100'000) {
            std::array<std::uint8_t, 1200> packet{};
            wire::Writer w(packet);
            w.byte(0);  // messages
            // A new sequence number for each packet, so none can pass for a repeat of an earlier
            // one.
            w.varint(sequence++);
            w.varint(0);  // no acks
            // A message takes at most 5 bytes here: 1 for the channel, up to 3 for an id below
            // 2,097,152, and 1 for the length 0. With 8 bytes free the writer can't overflow.
            while (w.remaining() >= 8) {
                w.byte(c.channel);
                w.varint(id++);
                w.varint(0);
            }
            pair.b.process_packet(std::span<const std::uint8_t>(packet.data(), w.pos()));
            // The held memory may pass the limit by up to a quarter: for 256 KiB, that is 327,680
            // bytes.
            EXPECT_LE(pair.b.held_memory(c.channel), c.limit + c.limit / 4);
        }
        ASSERT_TRUE(pair.b.error().has_value());
        EXPECT_EQ(pair.b.error()->short_form(),
                  "ReceiveChannelError { channel_id: " + std::to_string(c.channel) +
                      ", error: ReliableChannelMaxMemoryReached }");
        // The bound is 327,680 ids for 5 MiB and 16,384 for 256 KiB, so an empty message has to be
        // charged more than 16 bytes on average.
        EXPECT_LT(id, c.limit / 16) << "gave up long before a million messages";
    }
}

TEST(AckRanges, AcknowledgedRangesReportOnlyWhatIsNew) {
    struct Step {
        std::uint64_t low, high;
        std::vector<std::uint64_t> fresh;
    };
    // The steps build on one another. After 5-7 and 10, adding 4-11 reports 4, 8, 9 and 11 and
    // leaves one range, 4-11. Adding 13-19 later closes the gap between 1-12 and 20-22.
    std::vector<Step> steps = {
        {5, 7, {5, 6, 7}},
        {5, 7, {}},
        {10, 10, {10}},
        {4, 11, {4, 8, 9, 11}},
        {2, 2, {2}},
        {1, 12, {1, 3, 12}},
        {20, 22, {20, 21, 22}},
        {13, 19, {13, 14, 15, 16, 17, 18, 19}},
        {0, 22, {0}},
    };
    channels::AckedRanges acked;
    for (const Step& step : steps) {
        std::vector<std::uint64_t> fresh;
        acked.add(step.low, step.high, [&](std::uint64_t s) { fresh.push_back(s); });
        EXPECT_EQ(fresh, step.fresh) << step.low << ".." << step.high;
    }
    // Everything has merged into 0-22.
    EXPECT_EQ(acked.size(), 1u);
    // 22 is below 30, so the whole range goes.
    acked.forget_below(30);
    EXPECT_EQ(acked.size(), 0u);
}

TEST(AckRanges, RecordsRangesAndWritesThemNewestFirst) {
    channels::ReceivedRanges ranges;
    // 7 and 5 start apart until 6 joins them; the second 3 is a repeat and changes nothing.
    for (std::uint64_t s : {1, 2, 3, 7, 5, 6, 10, 3})
        ranges.insert(s);
    // False means the number was already recorded.
    EXPECT_FALSE(ranges.insert(6));
    EXPECT_EQ(ranges.size(), 3u);  // 1-3, 5-7 and 10
    std::array<std::uint8_t, 64> buffer{};
    wire::Writer out(buffer);
    ranges.write(out, 16);
    // Limited to the bytes written, so the zeros after them are not read as further ranges.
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
    // The channel kinds name their channel in both texts; the other kinds carry no number. The
    // short forms are compared letter for letter, as in the tests above.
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
    // The free function gives the bare error name, without the channel around it.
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
            // The accepted texts are already in printed form, so they must come back unchanged.
            // Among the refused ones, 65536 is one above the highest port, ::1:5 lacks its
            // brackets, and host is a name, not an address.
            EXPECT_EQ(parsed->to_string(), c.text);
        }
    }
    // The port plays no part in this: 7 still counts as unspecified.
    EXPECT_TRUE(Address::parse("0.0.0.0:7").value().is_unspecified());
    EXPECT_TRUE(Address::parse("[::]:7").value().is_unspecified());
    // Equality includes the port.
    EXPECT_FALSE(Address::parse("[::1]:7").value() == Address::parse("[::1]:8").value());
}

}  // namespace
}  // namespace transport
