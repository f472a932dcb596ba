// Control messages: chat cut and escaping, voice state, shares, subscriptions, images.

#include <gtest/gtest.h>

#include "relay_fixture.hpp"

namespace server::testing {
namespace {

namespace in = protocol::client;
namespace msg = protocol::server;
using protocol::DenyReason;

// Lowers the limits so that three or four clients are enough to go past them. The values are set
// after the base SetUp and before a test calls start_with. control_for hands out what a client has
// received since the last call for it, so calling it and ignoring the result clears old messages
// before the step under test.
class RelayControl : public RelayFixture {
  protected:
    void SetUp() override {
        RelayFixture::SetUp();
        config_.limits.max_sharers = 2;
        config_.limits.max_viewers_per_stream = 2;
        config_.limits.max_images_per_minute = 12;
    }
    std::vector<msg::ShareDenied> share_denials(transport::ClientId id) {
        return only<msg::ShareDenied>(control_for(id));
    }
};

TEST_F(RelayControl, ChatIsCutAtACharacterBoundaryAndReachesEveryone) {
    start_with({1, 2});
    struct Case {
        std::string text;
        std::size_t expected;
    };
    // The limit is 2,000 bytes, not characters. In the second case 1,999 letters and a two-byte
    // character make 2,001 bytes, and a cut at 2,000 would leave half a character, so the cut
    // moves back to 1,999.
    const std::vector<Case> cases = {
        {std::string(2001, 'a'), 2000},
        {std::string(1999, 'a') + "é", 1999},  // the 2,000th byte starts a two-byte character
        {std::string(2000, 'a'), 2000},
        {"", 0},
    };
    for (const auto& c : cases) {
        send(1, in::Chat{c.text});
        tick();
        // The sender gets its own chat back as well, in the same shortened form.
        for (const transport::ClientId id : {1, 2}) {
            const auto chats = only<msg::Chat>(control_for(id));
            ASSERT_EQ(chats.size(), 1U);
            EXPECT_EQ(chats[0].from, 1U);
            EXPECT_EQ(chats[0].text, c.text.substr(0, c.expected));
        }
    }
    EXPECT_TRUE(logged("[user1]: "));
}

TEST_F(RelayControl, ChatLogLinesCannotForgeLinesOrSendEscapes) {
    start_with({1});
    send(1, in::Chat{"hi\n[2025-01-01 00:00:00 WARN server] fake\x1b[2J\r\x7f\u0085\u009b end"});
    tick();
    // The line break turns into a visible backslash and n, so the imitated WARN header stays
    // inside the chat line it came in.
    EXPECT_TRUE(logged(
        "[user1]: hi\\n[2025-01-01 00:00:00 WARN server] fake\\x1B[2J\\r\\x7F\\u0085\\u009B end"));
    // The broadcast text itself is passed on unchanged.
    const auto chats = only<msg::Chat>(control_for(1));
    ASSERT_EQ(chats.size(), 1U);
    EXPECT_NE(chats[0].text.find('\n'), std::string::npos);
}

TEST_F(RelayControl, AChatFloodIsLoggedInPartAndCountedInOneLine) {
    start_with({1, 2});
    // 100 rounds of 5 ms take half a second, so the messages of one client all fall under a single
    // budget of 20 lines.
    for (int i = 0; i < 100; ++i) {
        send(1, in::Chat{"spam"});
        send(2, in::Chat{"hello"});  // another client's budget is its own
        tick();
        advance(std::chrono::milliseconds(5));
    }
    // Everything is still relayed; only the log is spared.
    EXPECT_EQ(only<msg::Chat>(control_for(2)).size(), 200U);
    EXPECT_EQ(lines_with("[user1]: spam").size(), 20U);
    // The count of skipped lines is not final while the second is still running, so nothing is
    // said about it yet.
    EXPECT_TRUE(lines_with("more lines about user1").empty());

    advance(std::chrono::seconds(1));
    tick();
    // 100 messages less the 20 logged leaves 80, counted for each of the two clients separately.
    EXPECT_TRUE(logged("80 more lines about user1 (1) not logged: over 20 a second"));
    EXPECT_TRUE(logged("80 more lines about user2 (2) not logged: over 20 a second"));
    // A new second brings a new budget, so chat is logged again.
    send(1, in::Chat{"later"});
    tick();
    EXPECT_TRUE(logged("[user1]: later"));
}

TEST_F(RelayControl, SpeakingComesBackButVoiceStateDoesNot) {
    start_with({1, 2});
    send(1, in::Speaking{true});
    send(1, in::VoiceState{false, true});
    tick();
    const auto to_sender = control_for(1);
    // The sender gets only the speaking notice. Its voice state goes to the others alone.
    ASSERT_EQ(to_sender.size(), 1U);
    EXPECT_EQ(std::get<msg::Speaking>(to_sender[0]), (msg::Speaking{1, true}));
    const auto to_other = control_for(2);
    ASSERT_EQ(to_other.size(), 2U);
    // Index 1 relies on messages arriving in the order they were sent, with Speaking first.
    EXPECT_EQ(std::get<msg::VoiceState>(to_other[1]), (msg::VoiceState{1, false, true}));
}

TEST_F(RelayControl, ShareSizeMustBeWithinLimits) {
    start_with({1});
    struct Case {
        std::uint16_t width, height;
        bool accepted;
    };
    // Both sides must lie between 16 and 4096. The refused sizes miss by one, 15 in width and 4097
    // in height, and the accepted ones sit right on the bounds. The last case changes the size of
    // a share that is already running.
    for (const auto& c : std::vector<Case>{
             {15, 1080, false}, {1920, 4097, false}, {16, 16, true}, {4096, 4096, true}}) {
        send(1, in::StartShare{c.width, c.height});
        tick();
        const auto messages = control_for(1);
        ASSERT_EQ(messages.size(), 1U);
        if (c.accepted) {
            EXPECT_EQ(std::get<msg::ShareStarted>(messages[0]),
                      (msg::ShareStarted{1, c.width, c.height}));
        } else {
            EXPECT_EQ(std::get<msg::ShareDenied>(messages[0]).reason,
                      DenyReason::InvalidDimensions);
            EXPECT_TRUE(logged("1 announced share with invalid dimensions " +
                               std::to_string(c.width) + "x" + std::to_string(c.height)));
        }
    }
}

TEST_F(RelayControl, ShareLimitRefusesNewcomersButNotReannouncements) {
    start_with({1, 2, 3});
    send(1, in::StartShare{1280, 720});
    send(2, in::StartShare{1280, 720});
    tick();
    // Both slots are taken now. Client 3 would need a third and is refused, while client 2 already
    // holds one and may announce a new size.
    send(3, in::StartShare{1280, 720});
    send(2, in::StartShare{1920, 1080});
    tick();
    const auto denied = share_denials(3);
    ASSERT_EQ(denied.size(), 1U);
    EXPECT_EQ(denied[0].reason, DenyReason::ShareLimitReached);
    EXPECT_TRUE(logged("Share denied for 3: 2 of 2 share slots in use"));
    const auto started = only<msg::ShareStarted>(control_for(1));
    // Client 1 has not been read until here, so it holds its own start, client 2's first one and
    // client 2's new size.
    ASSERT_EQ(started.size(), 3U);
    EXPECT_EQ(started[2], (msg::ShareStarted{2, 1920, 1080}));
    EXPECT_TRUE(logged("user2 started screen share (1920x1080)"));
    EXPECT_TRUE(logged("Screen share started: 2 (1920x1080)"));

    // Stopping frees a slot; stopping without sharing still announces it.
    send(1, in::StopShare{});
    send(3, in::StopShare{});
    tick();
    // One of these is for client 1, which was sharing, and one for client 3, which was not.
    EXPECT_EQ(only<msg::ShareStopped>(control_for(2)).size(), 2U);
    EXPECT_TRUE(logged("user3 stopped screen share"));
    EXPECT_TRUE(logged("Screen share stopped: 3"));
    // Client 2 still holds one of the two slots, and client 3 can now take the one client 1 gave
    // up.
    send(3, in::StartShare{1280, 720});
    tick();
    EXPECT_TRUE(share_denials(3).empty());
}

TEST_F(RelayControl, SubscriptionsObeyTheViewerLimitAndAskForAKeyframe) {
    start_with({1, 2, 3, 4});
    send(1, in::StartShare{1280, 720});
    tick();
    // Drops the notice of the share's start, so that only later messages are looked at.
    control_for(1);

    send(4, in::Subscribe{2});  // 2 is not sharing
    send(2, in::Subscribe{1});
    tick();
    const auto not_sharing = only<msg::SubscribeDenied>(control_for(4));
    ASSERT_EQ(not_sharing.size(), 1U);
    EXPECT_EQ(not_sharing[0], (msg::SubscribeDenied{2, DenyReason::NotSharing}));
    auto requests = only<msg::KeyframeRequest>(control_for(1));
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].viewer, 2U);
    EXPECT_TRUE(logged("2 subscribed to 1's screen"));

    // A second viewer within 300 ms is admitted but its keyframe request is held back.
    advance(std::chrono::milliseconds(299));
    // The wait counts from the request made for viewer 2, and 299 ms is one short of it.
    send(3, in::Subscribe{1});
    tick();
    EXPECT_TRUE(only<msg::KeyframeRequest>(control_for(1)).empty());

    // The limit is two viewers: a third is refused, a present viewer may subscribe again.
    advance(std::chrono::milliseconds(1));
    send(4, in::Subscribe{1});
    // Client 3 is already a viewer, so it needs no further place. With 299 + 1 = 300 ms gone by,
    // this subscription does bring a keyframe request.
    send(3, in::Subscribe{1});
    tick();
    const auto full = only<msg::SubscribeDenied>(control_for(4));
    ASSERT_EQ(full.size(), 1U);
    EXPECT_EQ(full[0].reason, DenyReason::ViewerLimitReached);
    EXPECT_TRUE(logged("Subscribe denied for 4 → 1: viewer limit 2 reached"));
    requests = only<msg::KeyframeRequest>(control_for(1));
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].viewer, 3U);
}

TEST_F(RelayControl, KeyframeRequestsOnlyFromViewers) {
    start_with({1, 2, 3});
    send(1, in::StartShare{1280, 720});
    tick();
    send(2, in::Subscribe{1});
    tick();
    control_for(1);

    // With the 300 ms over, the hold-back can't be the reason why client 3's request goes missing.
    // Only its not being a viewer can.
    advance(std::chrono::milliseconds(300));
    send(3, in::RequestKeyframe{1});  // not a viewer
    tick();
    EXPECT_TRUE(control_for(1).empty());
    send(2, in::RequestKeyframe{1});
    tick();
    const auto requests = only<msg::KeyframeRequest>(control_for(1));
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].viewer, 2U);
    EXPECT_TRUE(logged("Forwarding keyframe request: viewer 2 → sharer 1"));

    // After unsubscribing the viewer's requests are dropped.
    advance(std::chrono::milliseconds(300));
    // Both messages are handled in the same tick, in the order sent, so the viewer is already gone
    // when its request is looked at.
    send(2, in::Unsubscribe{1});
    send(2, in::RequestKeyframe{1});
    tick();
    EXPECT_TRUE(control_for(1).empty());
}

// Makes size bytes that begin with the eight-byte PNG signature and go on with filler. It is no
// real picture, but the start is enough for the relay to take it as one. A size under eight would
// cut the signature short.
transport::Bytes png_of(std::size_t size) {
    transport::Bytes png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    png.resize(size, 0x42);
    return png;
}

TEST_F(RelayControl, ImagesAreRateLimitedPerMinute) {
    start_with({1, 2});
    // The GIF is not passed on, yet it uses up one of the 12 images a minute. With the 11 PNGs
    // after it the limit is reached, so the next PNG is dropped and the others receive 11.
    send(1, in::ChatImage{transport::Bytes{'G', 'I', 'F', '8', '9', 'a', 0, 0, 0}});
    for (int i = 0; i < 11; ++i) {
        send(1, in::ChatImage{png_of(2047)});
    }
    send(1, in::ChatImage{png_of(100)});
    tick();
    EXPECT_EQ(only<msg::ChatImage>(control_for(2)).size(), 11U);
    EXPECT_EQ(only<msg::ChatImage>(control_for(1)).size(), 11U);
    EXPECT_TRUE(logged("Dropping non-PNG chat image (9 bytes) from user1"));
    // Sizes are logged in whole kilobytes, rounded down: 2047 bytes show as 1 KB, and 1023 further
    // below as 0 KB.
    EXPECT_TRUE(logged("[user1] sent an image (1 KB)"));
    EXPECT_TRUE(logged("Rate-limiting chat images from user1 (12 in the last minute)"));

    // The window empties 60 s after the first images.
    advance(std::chrono::milliseconds(59'999));
    // One millisecond before the minute is over the first 12 still count, so this image is
    // refused.
    send(1, in::ChatImage{png_of(1023)});
    tick();
    EXPECT_TRUE(control_for(2).empty());
    advance(std::chrono::milliseconds(1));
    send(1, in::ChatImage{png_of(1023)});
    tick();
    const auto images = only<msg::ChatImage>(control_for(2));
    ASSERT_EQ(images.size(), 1U);
    EXPECT_EQ(images[0].from, 1U);
    EXPECT_EQ(images[0].png, png_of(1023));
    EXPECT_TRUE(logged("[user1] sent an image (0 KB)"));
}

TEST_F(RelayControl, NoImagesAtAllWhenTheLimitIsZero) {
    // This has to be changed before start_with, like the limits in SetUp.
    config_.limits.max_images_per_minute = 0;
    start_with({1});
    send(1, in::ChatImage{png_of(100)});
    tick();
    EXPECT_TRUE(control_for(1).empty());
    // Not even a line about rate limiting is written when images are switched off.
    EXPECT_TRUE(sink_->lines().empty());
}

TEST_F(RelayControl, UndecodableMessagesAreDroppedAndLogged) {
    start_with({1, 2});
    // These go in as raw bytes, because the typed messages used elsewhere could not express them.
    transport_->push(1, protocol::CHANNEL_CONTROL, {});
    transport_->push(1, protocol::CHANNEL_CONTROL, {0x01, 0x02});  // Speaking with bool 2
    transport_->push(1, protocol::CHANNEL_SIGNAL, {0x7F});         // unknown tag
    send(1, in::Chat{"still here"});
    tick();
    EXPECT_TRUE(logged("Undecodable control message (0 bytes) from 1"));
    EXPECT_TRUE(logged("Undecodable control message (2 bytes) from 1"));
    EXPECT_TRUE(logged("Undecodable control message (1 bytes) from 1"));
    // The bad messages don't cost client 1 its connection: the chat it sends after them still gets
    // through.
    EXPECT_EQ(only<msg::Chat>(control_for(2)).size(), 1U);
}

TEST_F(RelayControl, ControlMessagesOnTheSignalChannelAreHandledAlike) {
    start_with({1, 2});
    // The message is encoded by hand here so that the test can choose the channel it arrives on.
    auto bytes = protocol::encode_client_message(in::Chat{"via signal"});
    transport_->push(1, protocol::CHANNEL_SIGNAL, std::move(*bytes));
    tick();
    const auto chats = only<msg::Chat>(control_for(2));
    ASSERT_EQ(chats.size(), 1U);
    EXPECT_EQ(chats[0].text, "via signal");
}

}  // namespace
}  // namespace server::testing
