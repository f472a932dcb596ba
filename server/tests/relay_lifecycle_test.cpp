// Connects and disconnects: welcome, joins and leaves, names from user data, log lines.

#include <gtest/gtest.h>

#include "relay_fixture.hpp"

namespace server::testing {
namespace {

namespace msg = protocol::server;
using Kind = transport::DisconnectReason::Kind;

class RelayLifecycle : public RelayFixture {
  protected:
    // The base SetUp() must come first, as it installs the log sink; the names must be set before
    // start(), which builds the relay from config_.
    void SetUp() override {
        RelayFixture::SetUp();
        config_.server.name = "Test Relay";
        config_.server.greeting_message = "hello there";
        start();
    }
};

TEST_F(RelayLifecycle, WelcomeListsEveryoneAndOthersSeeTheJoin) {
    connect(1, "Alice");
    connect(2, "Bob");

    const auto to_alice = control_for(1);
    // Alice's own join is handled in an earlier tick than Bob's, so her welcome lists only her,
    // and Bob reaches her as a separate join message.
    ASSERT_EQ(to_alice.size(), 2U);
    const auto& first = std::get<msg::Welcome>(to_alice[0]);
    EXPECT_EQ(first.users, (std::map<std::uint64_t, std::string>{{1, "Alice"}}));
    EXPECT_EQ(std::get<msg::UserJoined>(to_alice[1]), (msg::UserJoined{2, "Bob"}));

    const auto to_bob = control_for(2);
    // Bob gets nothing but the welcome: it already lists him, so his own join is not repeated to
    // him.
    ASSERT_EQ(to_bob.size(), 1U);
    const auto& welcome = std::get<msg::Welcome>(to_bob[0]);
    EXPECT_EQ(welcome.users, (std::map<std::uint64_t, std::string>{{1, "Alice"}, {2, "Bob"}}));
    EXPECT_EQ(welcome.own_id, 2U);
    EXPECT_EQ(welcome.server_name, "Test Relay");
    EXPECT_EQ(welcome.greeting, "hello there");
    EXPECT_TRUE(logged("Bob (2) connected"));
    EXPECT_EQ(relay_->connected_count(), 2U);
}

TEST_F(RelayLifecycle, UnusableUserDataGivesTheFallbackName) {
    struct Case {
        std::vector<std::uint8_t> prefix;
        const char* why;
    };
    // Each prefix starts with the name's length, followed by its bytes. In the last case 0xC3
    // opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte, so a correct length
    // does not rescue the name.
    const std::vector<Case> cases = {
        {{33, 'a', 'b'}, "length above 32"},
        {{0}, "length 0"},
        {{3, ' ', ' ', ' '}, "only spaces"},
        {{2, 0xC3, 0x28}, "not UTF-8"},
    };
    // Each case takes the next id, because earlier clients stay connected and the fallback name is
    // built from the id, such as User40 for the first.
    transport::ClientId id = 40;
    for (const auto& c : cases) {
        // Zero-filled, so whatever follows the prefix is zero and not leftover data from the case
        // before.
        transport::UserData data{};
        std::copy(c.prefix.begin(), c.prefix.end(), data.begin());
        transport_->connect_raw(id, data);
        tick();
        const auto welcome = std::get<msg::Welcome>(control_for(id).front());
        EXPECT_EQ(welcome.users.at(id), "User" + std::to_string(id)) << c.why;
        EXPECT_TRUE(logged("User" + std::to_string(id) + " (" + std::to_string(id) + ") connected"))
            << c.why;
        ++id;
    }
}

TEST_F(RelayLifecycle, LateJoinerLearnsSharesThenVoiceStates) {
    connect(1, "Alice");
    send(1, protocol::client::StartShare{1920, 1080});
    send(1, protocol::client::VoiceState{true, false});
    send(1, protocol::client::Speaking{true});
    tick();
    connect(2, "Bob");

    const auto to_bob = control_for(2);
    // Three messages from four facts: the share and the voice state are replayed after the
    // welcome, but the speaking flag sent in the same tick is not.
    ASSERT_EQ(to_bob.size(), 3U);
    EXPECT_TRUE(std::holds_alternative<msg::Welcome>(to_bob[0]));
    EXPECT_EQ(std::get<msg::ShareStarted>(to_bob[1]), (msg::ShareStarted{1, 1920, 1080}));
    EXPECT_EQ(std::get<msg::VoiceState>(to_bob[2]), (msg::VoiceState{1, true, false}));
}

TEST_F(RelayLifecycle, SharerLeavingStopsItsShareBeforeLeaving) {
    connect(1, "Sharer");
    connect(2, "Viewer");
    connect(3, "Other");
    send(1, protocol::client::StartShare{1280, 720});
    tick();
    send(2, protocol::client::Subscribe{1});
    tick();
    // Drops the welcomes, joins and share messages, so that only the departure is left to count
    // below.
    control_for(2);
    control_for(3);

    transport_->drop(1, {Kind::Timeout});
    tick();
    for (const transport::ClientId id : {2, 3}) {
        const auto messages = control_for(id);
        // The viewer and the client that did not subscribe get the same two messages. The stop
        // comes first, so a client can close the stream while it still knows the user it belongs
        // to.
        ASSERT_EQ(messages.size(), 2U);
        EXPECT_EQ(std::get<msg::ShareStopped>(messages[0]).id, 1U);
        EXPECT_EQ(std::get<msg::UserLeft>(messages[1]).id, 1U);
    }

    // Its stream is gone: subscribing now is refused as not sharing.
    send(2, protocol::client::Subscribe{1});
    tick();
    const auto denied = only<msg::SubscribeDenied>(control_for(2));
    ASSERT_EQ(denied.size(), 1U);
    EXPECT_EQ(denied[0].reason, protocol::DenyReason::NotSharing);
}

TEST_F(RelayLifecycle, ViewerLeavingIsOnlyAnnouncedAsLeft) {
    connect(1, "Sharer");
    connect(2, "Viewer");
    send(1, protocol::client::StartShare{1280, 720});
    tick();
    send(2, protocol::client::Subscribe{1});
    tick();
    // Empties the sharer's queue of the join and of anything the subscription caused, which makes
    // the single message below the whole effect of the departure.
    control_for(1);

    transport_->drop(2, {Kind::DisconnectedByClient});
    tick();
    const auto messages = control_for(1);
    ASSERT_EQ(messages.size(), 1U);
    EXPECT_EQ(std::get<msg::UserLeft>(messages[0]).id, 2U);
}

TEST_F(RelayLifecycle, DisconnectLinesFollowTheReasonKind) {
    // A reason to disconnect with, and the lines expected after the headline, in order and with
    // their levels.
    struct Case {
        transport::DisconnectReason reason;
        std::vector<std::pair<spdlog::level::level_enum, std::string>> details;
    };
    // Channel errors name their channel: 0 is shown as control, and 9, which has no name, as
    // unknown. The memory limit error adds a second line of advice. A kind without wording of its
    // own, here PacketDecodeError, is logged by its short form.
    const std::vector<Case> cases = {
        {{Kind::Timeout},
         {{spdlog::level::warn,
           "  → Transport-level disconnect (netcode timeout or socket error)"}}},
        {{Kind::DisconnectedByClient},
         {{spdlog::level::info, "  → Clean disconnect initiated by the client"}}},
        {{Kind::DisconnectedByServer}, {{spdlog::level::info, "  → Server kicked this client"}}},
        {{Kind::SendChannelError, 0, transport::ChannelError::ReliableChannelMaxMemoryReached},
         {{spdlog::level::warn,
           "  → Send channel error on control (id=0): " +
               transport::short_form(transport::ChannelError::ReliableChannelMaxMemoryReached)},
          {spdlog::level::warn,
           "  → This usually means the channel's max_memory_usage_bytes was exceeded."}}},
        {{Kind::ReceiveChannelError, 9, transport::ChannelError::InvalidSliceMessage},
         {{spdlog::level::warn,
           "  → Receive channel error on unknown (id=9): " +
               transport::short_form(transport::ChannelError::InvalidSliceMessage)}}},
        {{Kind::PacketDecodeError},
         {{spdlog::level::warn,
           "  → Reason details: " +
               transport::DisconnectReason{Kind::PacketDecodeError}.short_form()}}},
    };
    transport::ClientId id = 10;
    for (const auto& c : cases) {
        connect(id, "Eve");
        // Removes the line about connecting, so that index 0 is the disconnect headline.
        sink_->clear();
        transport_->drop(id, c.reason);
        tick();
        const auto lines = sink_->lines();
        // Checked before the indexing below, and fatal, so a missing line cannot lead to a read
        // past the end. The send error case expects 1 + 2 = 3 lines.
        ASSERT_EQ(lines.size(), 1 + c.details.size());
        // The headline is a warning for every reason, even when the client left by itself; only
        // the detail lines vary in level.
        EXPECT_EQ(lines[0].level, spdlog::level::warn);
        EXPECT_EQ(lines[0].text, "CLIENT DISCONNECTED: Eve (" + std::to_string(id) +
                                     ") reason=" + c.reason.short_form() + " display=\"" +
                                     c.reason.description() + "\"");
        for (std::size_t i = 0; i < c.details.size(); ++i) {
            EXPECT_EQ(lines[i + 1].level, c.details[i].first);
            EXPECT_EQ(lines[i + 1].text, c.details[i].second);
        }
        ++id;
    }
}

TEST_F(RelayLifecycle, UnknownDepartureStillRunsEveryStep) {
    connect(1, "Alice");
    control_for(1);
    // No client 1234 has connected, so the relay has no name for it and uses the fallback. The log
    // line and the leave message to the others are produced all the same.
    transport_->drop(1234, {Kind::Timeout});
    tick();
    EXPECT_EQ(lines_with("CLIENT DISCONNECTED: User1234 (1234)").size(), 1U);
    const auto messages = control_for(1);
    ASSERT_EQ(messages.size(), 1U);
    EXPECT_EQ(std::get<msg::UserLeft>(messages[0]).id, 1234U);
}

TEST_F(RelayLifecycle, SocketErrorEndsTheTickBeforeAnythingElse) {
    connect(1, "Alice");
    control_for(1);
    // Goes to the transport directly, because the fixture's connect() would tick and handle Bob
    // before the failure is set up.
    transport_->connect(2, "Bob");
    transport_->fail_next_receive("recv failed");
    const int sends_before = transport_->send_calls();
    // Called on the relay itself, since the fixture's tick() asserts success.
    const auto result = relay_->tick();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "recv failed");
    // The failed tick sends nothing and leaves Alice's queue empty, although Bob was already
    // waiting on the transport.
    EXPECT_EQ(transport_->send_calls(), sends_before);
    EXPECT_TRUE(control_for(1).empty());
    // The failure is used up by one receive and Bob's connection is still pending, so the next
    // tick announces him once.
    tick();
    EXPECT_EQ(only<msg::UserJoined>(control_for(1)).size(), 1U);
}

}  // namespace
}  // namespace server::testing
