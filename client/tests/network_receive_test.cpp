// The receive side: control and media messages as the relay sends them, turned into events.

#include <gtest/gtest.h>

#include "network_fixture.hpp"
#include "protocol/media.hpp"
#include "protocol/video.hpp"

namespace client::network::testing {
namespace {

// A session whose transport never gets a datagram; messages are handed straight in.
struct Receiving : ::testing::Test {
    // The connecting client is never updated here, so it does not finish connecting. The tests
    // need no finished connection, because receive_message works on the session object itself.
    Receiving() {
        transport::NetworkSimulator sim(1);
        transport::OpenConnect connect{
            sim_address("10.0.0.1:9000"), 5, {}, 29, std::chrono::duration<double>(1.8e9)};
        session.emplace(transport::Client::open_on_link(connect, client_connection_config(),
                                                        sim.endpoint(sim_address("10.0.0.2:1")))
                            .value(),
                        Clock::now());
    }
    // Goes through the real encoder, so it can carry only what the encoder accepts. Malformed
    // bytes have to be handed to receive_message directly.
    void control(const protocol::ServerMessage& message) {
        receive_message(*session, protocol::CHANNEL_CONTROL,
                        protocol::encode_server_message(message).value());
    }
    // Leaves the event list empty, so each call returns just what has arrived since the last one.
    // A test that looks for several kinds among the same events must keep the result, as a second
    // call would find nothing.
    std::vector<NetEvent> take() { return std::exchange(session->events, {}); }

    std::optional<NetworkSession> session;
};

Bytes relayed(std::uint64_t sender, const Bytes& record) {
    return protocol::relay_message(sender, record);
}

// The totals count 8 bytes of sender, 10 bytes of record header and the payload. So 18 is a header
// with no sound, 19 carries one byte, and 530 carries the largest payload, 512 bytes.
TEST_F(Receiving, RelayedVoiceOf19To530Bytes) {
    struct Case {
        std::size_t total;
        bool accepted;
    };
    for (const Case c : {Case{18, false}, Case{19, true}, Case{530, true}, Case{531, false}}) {
        SCOPED_TRACE(c.total);
        // Eight different sender bytes would show up a swapped or shortened id. In the record, 2
        // is the format, 9 the sequence number and 0xE0, 1 the timestamp, low byte first: 0x01E0
        // is 480.
        Bytes message = relayed(0x0102030405060708, {2, 0, 9, 0, 0, 0, 0xE0, 1, 0, 0});
        message.resize(c.total, 0x55);
        receive_message(*session, protocol::CHANNEL_VOICE, message);
        const auto voice = of_kind<NetEvent::VoiceReceived>(take());
        // Has to be an ASSERT, because voice[0] is read next and must exist.
        ASSERT_EQ(voice.size(), c.accepted ? 1U : 0U);
        if (c.accepted) {
            EXPECT_EQ(voice[0].packet.peer, 0x0102030405060708U);
            EXPECT_EQ(voice[0].packet.seq, 9U);
            EXPECT_EQ(voice[0].packet.timestamp, 480U);
            EXPECT_EQ(voice[0].packet.data, Bytes(c.total - 18, 0x55));
        }
    }
    // The format byte after the sender must be 2.
    Bytes wrong = relayed(1, {3, 0, 1, 0, 0, 0, 0, 0, 0, 0, 7});
    // At 8 + 11 = 19 bytes this message has an accepted length, so the format byte alone must
    // cause the refusal.
    receive_message(*session, protocol::CHANNEL_VOICE, wrong);
    EXPECT_TRUE(take().empty());
}

TEST_F(Receiving, StreamSoundNeedsOneOrTwoChannels) {
    for (const std::uint8_t channels : {0, 1, 2, 3}) {
        SCOPED_TRACE(static_cast<int>(channels));
        // The second byte is the channel count under test, the 7 is the sequence number, and the
        // sound starts after the eighth byte.
        Bytes message = relayed(44, {2, channels, 20, 0, 7, 0, 0, 0, 0xAA, 0xBB});
        receive_message(*session, protocol::CHANNEL_SYSTEM_AUDIO, message);
        const auto sound = of_kind<NetEvent::SystemAudioReceived>(take());
        const bool accepted = channels == 1 || channels == 2;
        ASSERT_EQ(sound.size(), accepted ? 1U : 0U);
        if (accepted) {
            EXPECT_EQ(sound[0].sender, 44U);
            EXPECT_EQ(sound[0].seq, 7U);
            EXPECT_EQ(sound[0].data, (Bytes{0xAA, 0xBB}));
        }
    }
}

// A chat image message of the given image size, encoded by hand so that any size fits.
Bytes image_message(std::size_t image_bytes) {
    // Kind 12 and sender 5 take one byte each.
    Bytes out{12, 5};
    protocol::write_bytes(Bytes(image_bytes, 0x42), out);
    return out;
}

TEST_F(Receiving, MalformedControlMessagesAreSkipped) {
    // Two leading bytes, a three-byte length and 65,532 letters make 65,537 bytes, one above the
    // limit for messages other than images. The ASSERT below guards this sum, since a shorter
    // message would be accepted and prove nothing.
    Bytes non_image_too_long{3, 9};
    protocol::write_string(std::string(65'537 - 5, 'a'), non_image_too_long);
    ASSERT_GT(non_image_too_long.size(), 65'536U);
    Bytes trailing = protocol::encode_server_message(protocol::server::UserLeft{6}).value();
    trailing.insert(trailing.end(), {1, 2, 3});
    struct Case {
        const char* what;
        Bytes message;
        bool accepted;
    };
    // Integers carry seven bits a byte, lowest first, with the top bit set while more follow. So
    // 0x82, 0x80, 0x80, 0x80, 0x00 is still 2, and this long form is accepted. A fifth byte of
    // 0x10 would add 2^32, too much for 32 bits, and a third byte of 4 adds 4 << 14 = 65,536, one
    // more than a u16 holds. In the text case, 0xC3 opens a two-byte character that 0x28 cannot
    // continue. The truncated name promises 10 bytes and brings one.
    const Case cases[] = {
        {"empty", {}, false},
        {"kind with a fifth byte of 16", {0x80, 0x80, 0x80, 0x80, 0x10, 6}, false},
        {"kind of 13", {13, 1}, false},
        {"long kind form of 2", {0x82, 0x80, 0x80, 0x80, 0x00, 6}, true},
        {"bool of 2", {4, 1, 2}, false},
        {"deny reason 4", {8, 4}, false},
        {"deny reason 3", {8, 3}, true},
        {"u16 with a third byte of 4", {6, 1, 0x80, 0x80, 0x04, 16}, false},
        {"invalid UTF-8", {3, 1, 2, 0xC3, 0x28}, false},
        {"non-image message of 65,537 bytes", non_image_too_long, false},
        {"image of 1,048,576 bytes", image_message(1'048'576), true},
        {"image of 1,048,577 bytes", image_message(1'048'577), false},
        {"above 1,049,600 bytes", Bytes(1'049'601, 12), false},
        {"trailing bytes", trailing, true},
        {"truncated", {1, 5, 10, 'a'}, false},
    };
    // All cases share one session, so a refused message must also leave it able to read the next.
    // In the message filled with 12s, the first bytes would pass as a small image with trailing
    // bytes, which are allowed; only the limit on the whole size refuses it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        receive_message(*session, protocol::CHANNEL_CONTROL, c.message);
        EXPECT_EQ(take().size(), c.accepted ? 1U : 0U);
    }
}

TEST_F(Receiving, NamesFollowTheUserMap) {
    control(protocol::server::Welcome{{{1, "Ann"}, {2, "Ben"}}, 1, "Relay", "hi"});
    control(protocol::server::Chat{2, "from Ben"});
    // User 9 is not in the map yet, so the name is made from the id: "User9".
    control(protocol::server::Chat{9, "from a stranger"});
    control(protocol::server::UserJoined{9, "Cat"});
    control(protocol::server::Chat{9, "from Cat"});
    // The event still carries "Cat", so the name must be looked up before it is removed. The
    // second leave finds no entry and yields an event with "User9".
    control(protocol::server::UserLeft{9});
    control(protocol::server::UserLeft{9});
    control(protocol::server::ChatImage{9, Bytes{1, 2}});
    // A second welcome replaces every name.
    control(protocol::server::Welcome{{{3, "Dan"}}, 3, "Relay", "hi"});
    control(protocol::server::Chat{1, "from Ann, now unknown"});
    control(protocol::server::Chat{3, "from Dan"});

    // Taken once and kept, because three kinds are picked from the same list.
    const auto events = take();
    const auto chats = of_kind<NetEvent::ChatMessage>(events);
    ASSERT_EQ(chats.size(), 5U);
    EXPECT_EQ(chats[0].sender_name, "Ben");
    EXPECT_EQ(chats[1].sender_name, "User9");
    EXPECT_EQ(chats[2].sender_name, "Cat");
    EXPECT_EQ(chats[3].sender_name, "User1");
    EXPECT_EQ(chats[4].sender_name, "Dan");
    const auto left = of_kind<NetEvent::UserLeft>(events);
    ASSERT_EQ(left.size(), 2U);
    EXPECT_EQ(left[0].name, "Cat");
    EXPECT_EQ(left[1].name, "User9");
    const auto images = of_kind<NetEvent::ChatImage>(events);
    ASSERT_EQ(images.size(), 1U);
    EXPECT_EQ(images[0].sender_name, "User9");
    // Only Dan is left. The chat from user 1 after the second welcome must not have stored its
    // made-up name, or there would be two entries.
    EXPECT_EQ(session->user_names.size(), 1U);
}

TEST_F(Receiving, ShareStoppedForgetsThatSharersPendingChunks) {
    // At 1080 bytes a chunk, 3000 bytes make three chunks of 1080, 1080 and 840, so the two sent
    // first leave the frame one short.
    const Bytes frame(3000, 0x17);
    const auto packed = protocol::pack_video_frame(frame, {4, 640, 480, true}).value();
    const std::uint64_t sharer = 21;
    receive_message(*session, protocol::CHANNEL_VIDEO,
                    relayed(sharer, Bytes(packed.chunk(0).begin(), packed.chunk(0).end())));
    receive_message(*session, protocol::CHANNEL_VIDEO,
                    relayed(sharer, Bytes(packed.chunk(1).begin(), packed.chunk(1).end())));
    EXPECT_EQ(session->reassembler.pending_frames(), 1U);
    // If the two chunks were kept, the late third one would complete the frame and produce a
    // picture from a share that has already ended.
    control(protocol::server::ShareStopped{sharer});
    EXPECT_EQ(session->reassembler.pending_frames(), 0U);
    EXPECT_EQ(of_kind<NetEvent::PeerShareStopped>(take()).size(), 1U);

    // The last chunk arriving late starts a new frame, which stays unfinished.
    receive_message(*session, protocol::CHANNEL_VIDEO,
                    relayed(sharer, Bytes(packed.chunk(2).begin(), packed.chunk(2).end())));
    EXPECT_EQ(session->reassembler.pending_frames(), 1U);
    EXPECT_TRUE(take().empty());

    // A whole frame comes out as one event with its header's figures.
    for (std::size_t i = 0; i < packed.chunk_count(); ++i) {
        // Sender 30 uses the same sequence number, 4, as the unfinished frame of sender 21. The
        // frame comes out whole only if chunks are kept apart by sender.
        receive_message(*session, protocol::CHANNEL_VIDEO,
                        relayed(30, Bytes(packed.chunk(i).begin(), packed.chunk(i).end())));
    }
    const auto frames = of_kind<NetEvent::VideoFrameReceived>(take());
    ASSERT_EQ(frames.size(), 1U);
    EXPECT_EQ(frames[0].data, frame);
    EXPECT_EQ(frames[0].sender, 30U);
    EXPECT_EQ(frames[0].seq, 4U);
    EXPECT_EQ(frames[0].width, 640U);
    EXPECT_EQ(frames[0].height, 480U);
    EXPECT_TRUE(frames[0].keyframe);
}

TEST_F(Receiving, DenialsAreLoggedWithTheirTexts) {
    NetworkLog log;
    control(protocol::server::ShareDenied{protocol::DenyReason::ShareLimitReached});
    control(protocol::server::SubscribeDenied{8, protocol::DenyReason::NotSharing});
    EXPECT_EQ(
        log.count("warning Server denied our screen share: " +
                  std::string(protocol::deny_reason_text(protocol::DenyReason::ShareLimitReached))),
        1U);
    EXPECT_EQ(log.count("warning Server denied subscribe to 8: " +
                        std::string(protocol::deny_reason_text(protocol::DenyReason::NotSharing))),
              1U);
    // Logging does not replace the events: each denial also gives one.
    EXPECT_EQ(take().size(), 2U);
}

}  // namespace
}  // namespace client::network::testing
