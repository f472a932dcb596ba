// Sequence handling of the stream sound decoder, with real Opus packets.

#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "audio/stream/decoder.hpp"
#include "stream_log_capture.hpp"
#include "stream_test_support.hpp"

namespace audio::stream {
namespace {

// A 20 ms stereo Opus packet of a 440 Hz tone.
std::vector<std::uint8_t> tone_packet() {
    return stereo_tone_packets(1, 440.0f, 0.3f)[0];
}

// Captures the decoder's log lines.
class DecoderLog : public StreamLogCapture {
  public:
    DecoderLog() : StreamLogCapture({"audio::stream::decoder"}) {}
};

struct Feed {
    std::vector<std::uint32_t> packets;  // sequence numbers fed in order
    // A frame made up for a missing packet carries 0, so 5 then 8 gives 5, 0, 0, 8.
    std::vector<std::uint32_t> frames;   // `seq` of the frames that come out
    // One past the last packet accepted, modulo 2^32: after 4294967295 it is 0. A late packet that
    // is dropped leaves it alone.
    std::uint32_t expected;              // the tracker's expectation afterwards
    std::string warning;                 // a warning that must be logged, if any
};

// Names a case by the sequence numbers it feeds, e.g. "5_6_5".
void PrintTo(const Feed& feed, std::ostream* out) {
    // GoogleTest finds this overload by argument-dependent lookup, and the suite below turns its
    // output into test names, which must be unique and hold only letters, digits and underscores;
    // hence the separator.
    for (std::size_t i = 0; i < feed.packets.size(); ++i) {
        *out << (i ? "_" : "") << feed.packets[i];
    }
}

class StreamDecoderSequence : public ::testing::TestWithParam<Feed> {};

TEST_P(StreamDecoderSequence, FramesFollowSequenceNumbers) {
    const Feed& feed = GetParam();
    DecoderLog log;
    auto decoder = StreamSoundDecoder::create();
    ASSERT_TRUE(decoder.ok());
    const auto packet = tone_packet();
    std::vector<std::uint32_t> frames;
    for (std::uint32_t seq : feed.packets) {
        // The callback runs once per frame, not once per packet: not at all for a late packet,
        // once for the next in line, and three times for 8 after 5. Concealed frames must have the
        // full size too.
        decoder->handle({packet, seq}, [&](StreamFrame frame) {
            EXPECT_EQ(frame.pcm.size(), static_cast<std::size_t>(kStreamFrameSamples));
            frames.push_back(frame.seq);
        });
    }
    EXPECT_EQ(frames, feed.frames);
    EXPECT_EQ(decoder->sequence().expected(), feed.expected);
    const auto lines = log.lines();
    const std::string all = lines.empty() ? "" : lines.back();
    if (feed.warning.empty()) {
        EXPECT_TRUE(lines.empty()) << all;
    } else {
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], "warning " + feed.warning);
    }
}

// Expected frames for packet 5, then `count` concealed ones, then `seq`: with 10 and 16 that is 5,
// ten zeros for the missing 6 to 15, and 16.
std::vector<std::uint32_t> concealed_then(std::uint32_t count, std::uint32_t seq) {
    std::vector<std::uint32_t> v(count, 0);
    v.insert(v.begin(), 5);
    v.push_back(seq);
    return v;
}

// The jump is the new number minus the expected one in unsigned 32-bit arithmetic. After 5 the
// expectation is 6, so 16 is 10 ahead and the gap is concealed, while 17 is 11 ahead and resets
// without filler. A packet slightly behind is dropped in silence (7 when 17 is expected), but 4
// after 20 is 17 behind, which wraps to 4294967279 and resets. The cases around 4294967295 show
// that passing zero is an ordinary step, even with a gap across it.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamDecoderSequence,
    ::testing::Values(
        Feed{{0, 1, 2}, {0, 1, 2}, 3, ""}, Feed{{5, 8}, {5, 0, 0, 8}, 9, ""},
        Feed{{5, 6}, {5, 6}, 7, ""}, Feed{{5, 6, 5}, {5, 6}, 7, ""},
        Feed{{5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 7},
             {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
             17,
             ""},
        Feed{{5, 16}, concealed_then(10, 16), 17, ""},
        Feed{{5, 17}, {5, 17}, 18, "Stream audio seq jumped by 11 — resetting decoder"},
        Feed{{20, 4}, {20, 4}, 5, "Stream audio seq jumped by 4294967279 — resetting decoder"},
        Feed{{4294967295u, 0}, {4294967295u, 0}, 1, ""},
        Feed{{4294967294u, 1}, {4294967294u, 0, 0, 1}, 2, ""},
        Feed{{4294967295u}, {4294967295u}, 0, ""}),
    [](const ::testing::TestParamInfo<Feed>& info) {
        return ::testing::PrintToString(info.param);
    });

TEST(StreamDecoder, UndecodablePacketIsConcealedAndStillAdvances) {
    DecoderLog log;
    auto decoder = StreamSoundDecoder::create();
    ASSERT_TRUE(decoder.ok());
    std::vector<StreamFrame> frames;
    const auto keep = [&](StreamFrame frame) { frames.push_back(std::move(frame)); };
    // The first packet may have any number: it sets the expectation to 4 without filler for 0 to
    // 2.
    decoder->handle({tone_packet(), 3}, keep);
    // A code-3 packet header with no frame count byte is malformed.
    decoder->handle({{0x03}, 4}, keep);
    decoder->handle({tone_packet(), 5}, keep);
    ASSERT_EQ(frames.size(), 3u);
    // The filler for a packet that arrived but could not be decoded keeps that packet's number,
    // unlike the 0 of a gap.
    EXPECT_EQ(frames[1].seq, 4u);
    EXPECT_EQ(frames[1].pcm.size(), static_cast<std::size_t>(kStreamFrameSamples));
    EXPECT_EQ(frames[2].seq, 5u);
    EXPECT_EQ(decoder->sequence().expected(), 6u);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("error Stream audio decode error seq 4: opus_decode_float: ", 0), 0u)
        << lines[0];
}

TEST(StreamDecoder, EmptyPacketIsConcealment) {
    auto decoder = StreamSoundDecoder::create();
    ASSERT_TRUE(decoder.ok());
    std::vector<StreamFrame> frames;
    // An empty payload is not an error here: it yields one full-length frame and moves the
    // expectation on.
    decoder->handle({{}, 0}, [&](StreamFrame frame) { frames.push_back(std::move(frame)); });
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].pcm.size(), static_cast<std::size_t>(kStreamFrameSamples));
    EXPECT_EQ(decoder->sequence().expected(), 1u);
}

TEST(StreamDecoderThread, DecodesUntilDisconnectedAndLogsStartAndStop) {
    DecoderLog log;
    auto [packet_tx, packet_rx] = platform::bounded<StreamPacket>(16);
    auto [frame_tx, frame_rx] = platform::bounded<StreamFrame>(16);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::thread thread(stream_decoder_thread,
                       StreamDecoderContext{std::move(packet_rx), frame_tx, stop});
    const auto packet = tone_packet();
    EXPECT_EQ(packet_tx.try_send(StreamPacket{packet, 0}), platform::SendStatus::Sent);
    EXPECT_EQ(packet_tx.try_send(StreamPacket{packet, 2}), platform::SendStatus::Sent);
    std::vector<std::uint32_t> seqs;
    for (int i = 0; i < 3; ++i) {
        // Two packets give three frames, since the missing 1 is concealed; the time-out keeps a
        // stalled thread from hanging the test.
        auto frame = frame_rx.recv_timeout(std::chrono::seconds(5));
        ASSERT_TRUE(frame.ok());
        seqs.push_back(frame->seq);
    }
    EXPECT_EQ(seqs, (std::vector<std::uint32_t>{0, 0, 2}));
    { auto gone = std::move(packet_tx); }
    // The thread ends because its packet sender is gone, as `stop` stays false; joining first
    // makes sure that the stop line is in the log.
    thread.join();
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "info 🔊🎬 Stream decoder thread started");
    EXPECT_EQ(lines[1], "info 🔊🎬 Stream decoder thread stopped");
}

TEST(StreamDecoderThread, PacketAfterStopEndsTheThreadUndecoded) {
    auto [packet_tx, packet_rx] = platform::bounded<StreamPacket>(16);
    auto [frame_tx, frame_rx] = platform::bounded<StreamFrame>(16);
    // Already set before the thread starts, and the packet sender outlives the join, so it is the
    // flag that ends the thread and not a disconnect.
    auto stop = std::make_shared<std::atomic<bool>>(true);
    std::thread thread(stream_decoder_thread,
                       StreamDecoderContext{std::move(packet_rx), frame_tx, stop});
    EXPECT_EQ(packet_tx.try_send(StreamPacket{tone_packet(), 0}), platform::SendStatus::Sent);
    thread.join();
    // The frame sender kept here holds the channel open, so a receiver with nothing queued reports
    // Empty, not a disconnect.
    EXPECT_EQ(frame_rx.try_recv().status, platform::RecvStatus::Empty);
}

TEST(StreamDecoderThread, GoesOnWhenPlaybackIsGone) {
    DecoderLog log;
    auto [packet_tx, packet_rx] = platform::bounded<StreamPacket>(16);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // An optional lets the sender outlive the block while the receiver dies at its end, so the
    // thread starts with playback already gone.
    std::optional<platform::Sender<StreamFrame>> frame_tx;
    {
        auto [tx, rx] = platform::bounded<StreamFrame>(1);
        frame_tx.emplace(std::move(tx));
    }
    std::thread thread(stream_decoder_thread,
                       StreamDecoderContext{std::move(packet_rx), std::move(*frame_tx), stop});
    // Every packet after the loss is still decoded and followed: the undecodable 2 is logged
    // by its number, and the jump to 20 is measured from 3, the last packet before it.
    const auto tone = tone_packet();
    const std::vector<StreamPacket> packets{
        {tone, 0}, {tone, 1}, {{0x03}, 2}, {tone, 3}, {tone, 20}};
    for (const auto& packet : packets) {
        EXPECT_EQ(packet_tx.send(StreamPacket{packet}), platform::SendStatus::Sent)
            << "the thread ended at packet " << packet.seq;
    }
    { auto gone = std::move(packet_tx); }
    thread.join();
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "info 🔊🎬 Stream decoder thread started");
    EXPECT_EQ(lines[1].rfind("error Stream audio decode error seq 2: opus_decode_float: ", 0), 0u)
        << lines[1];
    // Packet 3 left the expectation at 4, so the jump is 20 - 4 = 16.
    EXPECT_EQ(lines[2], "warning Stream audio seq jumped by 16 — resetting decoder");
    EXPECT_EQ(lines[3], "info 🔊🎬 Stream decoder thread stopped");
}

}  // namespace
}  // namespace audio::stream
