/*
 * Pins the channel table, the protocol number and the channel names to literal values, so that an
 * accidental change to any of them fails here. Client and server lists are held to the same
 * expectations.
 */
#include "protocol/channels.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace protocol {
namespace {

TEST(Channels, TableAndNames) {
    const TransportConfig config = channel_table(CLIENT_BYTES_PER_TICK);
    EXPECT_EQ(config.bytes_per_tick, 4'194'304U);
    EXPECT_EQ(PROTOCOL_ID, 29U);
    ASSERT_EQ(config.server_channels.size(), 5U);
    ASSERT_EQ(config.client_channels.size(), 5U);

    using transport::Delivery;
    using namespace std::chrono_literals;
    struct Expected {
        std::uint8_t id;
        Delivery delivery;
        std::chrono::milliseconds resend;
        std::uint64_t memory;
    };
    // Position counts as well as content: the loop compares entry by entry, and id 4 is expected
    // before id 3.
    const std::vector<Expected> expected = {
        {0, Delivery::ReliableOrdered, 200ms, 5'242'880},
        {1, Delivery::ReliableUnordered, 100ms, 262'144},
        {2, Delivery::Unreliable, 0ms, 524'288},
        {4, Delivery::Unreliable, 0ms, 524'288},
        {3, Delivery::Unreliable, 0ms, 10'485'760},
    };
    // The size assertions above end the test on a mismatch, so indexing both lists by this table
    // stays in range.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        for (const auto* list : {&config.server_channels, &config.client_channels}) {
            const auto& channel = (*list)[i];
            EXPECT_EQ(channel.id, expected[i].id) << i;
            EXPECT_EQ(channel.delivery, expected[i].delivery) << i;
            EXPECT_EQ(channel.resend_time, expected[i].resend) << i;
            EXPECT_EQ(channel.max_memory_usage_bytes, expected[i].memory) << i;
        }
    }
    // The tick budget is passed through from the argument, not fixed by the table.
    EXPECT_EQ(channel_table(123).bytes_per_tick, 123U);

    EXPECT_EQ(channel_name(0), "control");
    EXPECT_EQ(channel_name(1), "signal");
    EXPECT_EQ(channel_name(2), "voice");
    EXPECT_EQ(channel_name(3), "video");
    EXPECT_EQ(channel_name(4), "system_audio");
    // Ids outside the table get a name too, up to the largest value of a byte.
    EXPECT_EQ(channel_name(7), "unknown");
    EXPECT_EQ(channel_name(255), "unknown");
}

}  // namespace
}  // namespace protocol
