// What the session puts on the wire for each command, read back by an in-process server.

#include <gtest/gtest.h>

#include "network_fixture.hpp"
#include "protocol/media.hpp"
#include "protocol/video.hpp"

namespace client::network::testing {
namespace {

// Byte i is seed + 7i, cut to eight bits: 1, 8, 15 and so on for seed 1. The pattern repeats after
// 256 bytes, which does not divide 1080, so neighbouring chunks differ and swapping them would
// change the joined frame.
Bytes filled(std::size_t size, std::uint8_t seed = 1) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    }
    return bytes;
}

struct SendFixture : ::testing::Test {
    // Every test body starts with a connected session. A fatal failure inside connect ends the
    // setup, and the body is then not run.
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(session.connect()); }
    // The handler returns false for Shutdown, which no test sends through here, so each command
    // must return true.
    void command(NetCommand c) {
        EXPECT_TRUE(
            handle_network_command(std::move(c), session.slot, *outputs.events_tx, outputs.waker));
    }
    // Must stay declared before the session, whose initialiser uses it.
    Outputs outputs;
    SimulatedSession session{outputs};
    NetworkLog log;
};

TEST_F(SendFixture, VoicePayloadsOfOneTo512BytesGoOut) {
    struct Case {
        std::size_t bytes;
        bool sent;
    };
    for (const Case c : {Case{0, false}, Case{1, true}, Case{512, true}, Case{513, false}}) {
        SCOPED_TRACE(c.bytes);
        // Deriving the number from the size gives each case its own log line, 40, 41, 552 and 553,
        // so a count cannot pick up another case's message.
        const std::uint32_t seq = 40 + static_cast<std::uint32_t>(c.bytes);
        // The 0 is the packet's peer. It does not go on the wire, as the expected message below is
        // packed without it.
        command(NetCommand::SendVoice{audio::VoicePacket{filled(c.bytes), 0, seq, seq * 480}});
        const auto received = session.server_received(protocol::CHANNEL_VOICE);
        const std::string dropped = "debug Dropping voice frame seq=" + std::to_string(seq) +
                                    ": invalid size " + std::to_string(c.bytes) + " bytes";
        if (!c.sent) {
            EXPECT_TRUE(received.empty());
            EXPECT_EQ(log.count(dropped), 1U);
            continue;
        }
        ASSERT_EQ(received.size(), 1U);
        EXPECT_EQ(received[0], protocol::pack_voice_message(seq, seq * 480, filled(c.bytes)));
        // The largest message is 10 + 512 = 522 bytes. The relay's 8 bytes of sender bring it to
        // 530, the upper limit on the receive side.
        EXPECT_EQ(received[0].size(), 10 + c.bytes);
        EXPECT_EQ(log.count(dropped), 0U);
    }
}

TEST_F(SendFixture, FramesAreCutInto1080ByteChunksOrRefused) {
    struct Case {
        std::size_t bytes;
        std::size_t chunks;  // 0: refused
    };
    // The chunk count travels in one byte, so 255 chunks are the most: 255 * 1080 = 275,400. One
    // byte more would need a 256th chunk, and the frame is refused whole. An empty frame is
    // refused and logged too, not sent as zero chunks.
    const Case cases[] = {{1, 1}, {1080, 1}, {1081, 2}, {275'400, 255}, {275'401, 0}, {0, 0}};
    std::uint32_t seq = 10;
    for (const Case c : cases) {
        SCOPED_TRACE(c.bytes);
        // A new number for each frame keeps the refusal texts apart, and it also seeds the
        // contents, so no two frames look alike.
        ++seq;
        const Bytes frame = filled(c.bytes, static_cast<std::uint8_t>(seq));
        command(NetCommand::SendVideoFrame{EncodedFrame{frame, seq, 1280, 720, true}});
        const auto chunks = session.server_received(protocol::CHANNEL_VIDEO, 30);
        const std::string refused = "warning 📺 Encoded frame seq=" + std::to_string(seq) +
                                    " not packable (" + std::to_string(c.bytes) +
                                    " bytes, max 275400), dropping";
        EXPECT_EQ(log.count(refused), c.chunks == 0 ? 1U : 0U);
        // Fatal on a mismatch, because the payload sizes expected below are worked out from this
        // count.
        ASSERT_EQ(chunks.size(), c.chunks);
        Bytes joined;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            const Bytes& chunk = chunks[i];
            ASSERT_GE(chunk.size(), protocol::CHUNK_HEADER_BYTES);
            EXPECT_EQ(chunk[0], 2);
            EXPECT_EQ(chunk[1], 1);  // keyframe
            // The index is compared with the place in the received list, so this also checks that
            // the chunks arrive in order.
            EXPECT_EQ(chunk[2], i);
            EXPECT_EQ(chunk[3], c.chunks);
            EXPECT_EQ(chunk[4] | chunk[5] << 8 | chunk[6] << 16 | chunk[7] << 24, seq);
            EXPECT_EQ(chunk[8] | chunk[9] << 8, 1280);
            EXPECT_EQ(chunk[10] | chunk[11] << 8, 720);
            const std::size_t payload = chunk.size() - protocol::CHUNK_HEADER_BYTES;
            // All chunks but the last are full. The last holds the remainder: for 1081 bytes,
            // chunk 1 has 1081 - 1080 * 1 = 1 byte.
            EXPECT_EQ(payload, i + 1 < chunks.size() ? 1080U : c.bytes - 1080 * i);
            // The header fields checked above end at byte 11, so the payload starts at 12.
            joined.insert(joined.end(), chunk.begin() + 12, chunk.end());
        }
        EXPECT_EQ(joined, c.chunks == 0 ? Bytes{} : frame);
    }
}

// A transport client that records what it is asked to send.
class RecordingClient final : public transport::Client {
  public:
    // Keeps the shared pointer itself instead of a copy of the bytes, so that a test can tell
    // whether two parts lie in the same buffer.
    struct Part {
        std::uint8_t channel;
        transport::SharedBytes buffer;
        std::size_t offset;
        std::size_t length;
    };
    void update(std::chrono::duration<double>) override {}
    platform::Result<void> receive_packets() override { return {}; }
    std::optional<transport::SendFailure> send_packets() override { return std::nullopt; }
    transport::ClientState state() const override { return transport::ClientState::Connected; }
    bool is_connected() const override { return true; }
    bool is_disconnected() const override { return false; }
    std::optional<transport::DisconnectReason> disconnect_reason() const override { return {}; }
    transport::ClientId client_id() const override { return 1; }
    std::optional<transport::Bytes> receive_message(std::uint8_t) override { return {}; }
    void send_message(std::uint8_t channel, transport::SharedBytes message) override {
        // The pointer is copied, not moved, because the same list reads message->size()
        // afterwards. The elements are evaluated from left to right, so after a move the pointer
        // would be null by then.
        parts.push_back({channel, message, 0, message->size()});
    }
    void send_message_part(std::uint8_t channel, transport::SharedBytes buffer, std::size_t offset,
                           std::size_t length) override {
        parts.push_back({channel, std::move(buffer), offset, length});
    }
    // Reports 2^30 bytes free, far more than the test sends, so room on the channel is no reason
    // to hold a frame back.
    std::uint64_t channel_available_memory(std::uint8_t) const override { return 1 << 30; }
    transport::NetworkInfo network_info() const override { return {}; }
    transport::PacketCounts packet_counts() const override { return {}; }
    void disconnect() override {}

    std::vector<Part> parts;
};

TEST(FrameChunks, ShareOneBufferInIndexOrder) {
    auto recording = std::make_unique<RecordingClient>();
    // Taken before the pointer is moved into the slot. The session then owns the client, but the
    // object stays where it is, so the reference holds for as long as the slot keeps its session.
    RecordingClient& client = *recording;
    SessionSlot slot;
    slot.emplace(std::move(recording), Clock::now());
    auto [events, events_rx] = platform::bounded<NetEvent>(8);
    const Bytes frame = filled(3000);
    ASSERT_TRUE(
        handle_network_command(NetCommand::SendVideoFrame{EncodedFrame{frame, 5, 640, 480, false}},
                               slot, events, Waker()));
    ASSERT_EQ(client.parts.size(), 3U);
    const auto& buffer = client.parts[0].buffer;
    // One buffer holds all three chunks with their headers: 3000 + 3 * 12 = 3036 bytes.
    EXPECT_EQ(buffer->size(), 3000 + 3 * protocol::CHUNK_HEADER_BYTES);
    std::size_t expected_offset = 0;
    for (const auto& part : client.parts) {
        EXPECT_EQ(part.channel, protocol::CHANNEL_VIDEO);
        // Compares addresses, not contents: equal bytes in separate buffers would fail.
        EXPECT_EQ(part.buffer.get(), buffer.get());
        // Each part must begin where the one before it ended. The offsets are 0, 1092 and 2184,
        // and the last part of 12 + 840 bytes ends at 3036, leaving no gap or overlap.
        EXPECT_EQ(part.offset, expected_offset);
        expected_offset += part.length;
    }
    EXPECT_EQ(expected_offset, buffer->size());
}

TEST_F(SendFixture, StreamSoundOfOneTo1016BytesGoesOut) {
    struct Case {
        std::size_t bytes;
        bool sent;
    };
    for (const Case c : {Case{0, false}, Case{1, true}, Case{1016, true}, Case{1017, false}}) {
        SCOPED_TRACE(c.bytes);
        // Sequence number 9, then the 20 and the two channels, in the order in which
        // pack_system_audio_message takes them below.
        command(NetCommand::SendSystemAudio{filled(c.bytes), 9, 20, 2});
        const auto received = session.server_received(protocol::CHANNEL_SYSTEM_AUDIO);
        const std::string refused = "warning System audio packet not packable (" +
                                    std::to_string(c.bytes) + " bytes), dropping";
        EXPECT_EQ(log.count(refused), c.sent ? 0U : 1U);
        ASSERT_EQ(received.size(), c.sent ? 1U : 0U);
        if (c.sent) {
            EXPECT_EQ(received[0], protocol::pack_system_audio_message(9, 20, 2, filled(c.bytes)));
        }
    }
}

TEST_F(SendFixture, ControlMessagesTheirChannelsAndLimits) {
    // The width is above the limit and goes out as 4096, while the height of 3000 goes out
    // unchanged. The two are limited separately, so the proportions are not kept.
    command(NetCommand::AnnounceShare{5000, 3000});
    command(NetCommand::SendChat{"hello"});
    command(NetCommand::RequestKeyframe{77});
    // One byte over the image limit, so encoding fails. A warning is logged and nothing is sent,
    // which is why the control channel has two messages for these four commands.
    command(NetCommand::SendImage{Bytes(protocol::MAX_IMAGE_BYTES + 1, 0x89)});
    const auto control = session.server_received(protocol::CHANNEL_CONTROL, 20);
    std::vector<protocol::ClientMessage> decoded;
    for (const auto& bytes : control) {
        decoded.push_back(protocol::decode_client_message(bytes).value());
    }
    ASSERT_EQ(decoded.size(), 2U);
    EXPECT_EQ(std::get<protocol::client::StartShare>(decoded[0]).width, 4096);
    EXPECT_EQ(std::get<protocol::client::StartShare>(decoded[0]).height, 3000);
    EXPECT_EQ(std::get<protocol::client::Chat>(decoded[1]).text, "hello");
    // The keyframe request travels on the signal channel, so it must be missing from the control
    // messages above.
    const auto signal = session.server_received(protocol::CHANNEL_SIGNAL);
    ASSERT_EQ(signal.size(), 1U);
    EXPECT_EQ(std::get<protocol::client::RequestKeyframe>(
                  protocol::decode_client_message(signal[0]).value())
                  .sharer,
              77U);
    EXPECT_EQ(log.count("warning Failed to serialize client message"), 1U);
}

TEST_F(SendFixture, SpeakingIsSentOnChangesAndAfreshInEverySession) {
    // std::get throws on any other kind of message, so this also checks that nothing but speaking
    // changes reached the control channel.
    auto speaking_messages = [&] {
        std::vector<bool> out;
        for (const auto& bytes : session.server_received(protocol::CHANNEL_CONTROL, 10)) {
            auto message = protocol::decode_client_message(bytes).value();
            out.push_back(std::get<protocol::client::Speaking>(message).speaking);
        }
        return out;
    };
    // A new session counts as not speaking, so this first false is no change. Of the four commands
    // only the second and the fourth send something.
    command(NetCommand::SetSpeaking{false});
    command(NetCommand::SetSpeaking{true});
    command(NetCommand::SetSpeaking{true});
    command(NetCommand::SetSpeaking{false});
    EXPECT_EQ(speaking_messages(), (std::vector<bool>{true, false}));
    // Leaves the last sent state at true, which the part after the reconnect relies on.
    command(NetCommand::SetSpeaking{true});
    EXPECT_EQ(speaking_messages(), (std::vector<bool>{true}));

    session.slot->close();
    session.reconnect();
    ASSERT_NO_FATAL_FAILURE(session.connect());
    // If the old session's true had been carried over, this would count as no change and the new
    // server would never hear of it.
    command(NetCommand::SetSpeaking{true});
    EXPECT_EQ(speaking_messages(), (std::vector<bool>{true}));
}

TEST(CommandsWithoutSession, AreSilentButDisconnectAnswers) {
    auto [events, events_rx] = platform::bounded<NetEvent>(8);
    int wakes = 0;
    Waker waker([&wakes] { ++wakes; });
    SessionSlot slot;
    // These commands need a session to act on. With an empty slot each must still return true, and
    // leave no event and no wake.
    const NetCommand silent[] = {
        NetCommand::SendChat{"x"},
        NetCommand::SendImage{Bytes(10)},
        NetCommand::SendVoice{audio::VoicePacket{Bytes(10), 0, 1, 1}},
        NetCommand::SetSpeaking{true},
        NetCommand::SetVoiceState{true, false},
        NetCommand::AnnounceShare{100, 100},
        NetCommand::WithdrawShare{},
        NetCommand::SendVideoFrame{EncodedFrame{Bytes(10), 1, 16, 16, true}},
        NetCommand::SendSystemAudio{Bytes(10), 1, 20, 2},
        NetCommand::RequestKeyframe{1},
        NetCommand::Subscribe{1},
        NetCommand::Unsubscribe{1},
    };
    for (const NetCommand& command : silent) {
        EXPECT_TRUE(handle_network_command(command, slot, events, waker));
    }
    EXPECT_FALSE(events_rx.try_recv().ok());
    EXPECT_EQ(wakes, 0);

    // Disconnect is answered even with no session: one event with the usual reason, and one wake
    // for it.
    EXPECT_TRUE(handle_network_command(NetCommand::Disconnect{}, slot, events, waker));
    auto event = events_rx.try_recv();
    ASSERT_TRUE(event.ok());
    EXPECT_EQ(std::get<NetEvent::Disconnected>(event->payload).reason, "User disconnected");
    EXPECT_EQ(wakes, 1);

    // The false return is the signal to stop handling commands. Shutdown adds no event of its own.
    EXPECT_FALSE(handle_network_command(NetCommand::Shutdown{}, slot, events, waker));
    EXPECT_FALSE(events_rx.try_recv().ok());
}

}  // namespace
}  // namespace client::network::testing
