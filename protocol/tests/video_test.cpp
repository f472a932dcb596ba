/*
 * Checks how video frames are cut into chunks, how single chunks are validated, and how the
 * reassembler joins them again. Packing and validation are compared with sizes on either side of
 * each limit. The reassembler tests push chunks with times chosen by the test, so time-outs need
 * no waiting, and then read pending frames, counters and captured log lines. A partial frame
 * leaves the reassembler by completing, timing out, being evicted or having its sender removed,
 * and the tests cover each of these exits.
 */
#include "protocol/video.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <numeric>
#include <string>
#include <vector>

namespace protocol {
namespace {

using namespace std::chrono_literals;

// A frame whose bytes differ from position to position, so misplaced payloads show.
Bytes frame_bytes(std::size_t size) {
    Bytes frame(size);
    for (std::size_t i = 0; i < size; ++i) {
        // Multiplying by 7 alone would repeat every 256 bytes. The i / 251 term shifts the
        // pattern: position 0 holds 0 while position 256 holds 1.
        frame[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    }
    return frame;
}

// The defaults describe a valid frame of one chunk, so a test names just the fields it wants to
// differ. Designated initializers must follow the order of these members, which is not the order
// of the bytes on the wire.
struct ChunkSpec {
    std::uint8_t index = 0;
    std::uint8_t count = 1;
    std::uint32_t frame_seq = 1;
    std::uint16_t width = 640;
    std::uint16_t height = 480;
    std::uint8_t keyframe = 0;
    std::size_t payload = 100;
};

// Writes the 12-byte header by hand, without the packer, so tests can build chunks that it would
// not produce.
Bytes make_chunk(const ChunkSpec& spec) {
    Bytes chunk = {2,
                   spec.keyframe,
                   spec.index,
                   spec.count,
                   static_cast<std::uint8_t>(spec.frame_seq),
                   static_cast<std::uint8_t>(spec.frame_seq >> 8),
                   static_cast<std::uint8_t>(spec.frame_seq >> 16),
                   static_cast<std::uint8_t>(spec.frame_seq >> 24),
                   static_cast<std::uint8_t>(spec.width),
                   static_cast<std::uint8_t>(spec.width >> 8),
                   static_cast<std::uint8_t>(spec.height),
                   static_cast<std::uint8_t>(spec.height >> 8)};
    // The payload is filled with index + 1, which lets a test see from a byte in the joined frame
    // which chunk it came from.
    chunk.resize(chunk.size() + spec.payload, static_cast<std::uint8_t>(spec.index + 1));
    return chunk;
}

TEST(PackVideoFrame, ChunkCountsAtFrameSizeBoundaries) {
    struct Case {
        std::size_t frame;
        std::size_t count;
        std::size_t last_chunk;
    };
    for (const Case c :
         {Case{1, 1, 13}, Case{1'080, 1, 1'092}, Case{1'081, 2, 13}, Case{275'400, 255, 1'092}}) {
        const auto packed = pack_video_frame(frame_bytes(c.frame), {1, 640, 480, false});
        ASSERT_TRUE(packed.has_value()) << c.frame;
        EXPECT_EQ(packed->chunk_count(), c.count) << c.frame;
        // Chunks lie in one buffer with their headers, so the total is the frame plus 12 bytes for
        // each chunk.
        EXPECT_EQ(packed->buffer().size(), c.frame + 12 * c.count) << c.frame;
        for (std::size_t i = 0; i + 1 < c.count; ++i) {
            EXPECT_EQ(packed->chunk(i).size(), 1'092U);
        }
        EXPECT_EQ(packed->chunk(c.count - 1).size(), c.last_chunk) << c.frame;
        for (std::size_t i = 0; i < c.count; ++i) {
            EXPECT_TRUE(check_video_chunk(packed->chunk(i))) << c.frame << " chunk " << i;
        }
    }
    EXPECT_FALSE(pack_video_frame(Bytes{}, {}).has_value());
    EXPECT_FALSE(pack_video_frame(frame_bytes(275'401), {1, 640, 480, false}).has_value());
}

TEST(PackVideoFrame, HeaderLayout) {
    const auto packed = pack_video_frame(frame_bytes(1'081), {0x01020304, 0x0780, 0x0438, true});
    ASSERT_TRUE(packed.has_value());
    const ByteView second = packed->chunk(1);
    EXPECT_EQ(Bytes(second.begin(), second.begin() + 12),
              (Bytes{2, 1, 1, 2, 0x04, 0x03, 0x02, 0x01, 0x80, 0x07, 0x38, 0x04}));
    // Frame position 1,080 is the first byte that does not fit in chunk 0, so it must open the
    // payload of chunk 1.
    EXPECT_EQ(second[12], frame_bytes(1'081)[1'080]);
}

TEST(CheckVideoChunk, Cases) {
    struct Case {
        const char* name;
        Bytes chunk;
        bool accepted;
    };
    Bytes wrong_format = make_chunk({});
    wrong_format[0] = 1;
    // Chunks before the last must be exactly 1,092 bytes, while the last may be shorter but not
    // header-only. Payload sizes here exclude the header, so 1,079 means a chunk of 1,091 bytes.
    // Width and height must lie between 16 and 4,096.
    const std::vector<Case> cases = {
        {"header only", make_chunk({.payload = 0}), false},
        {"one payload byte", make_chunk({.payload = 1}), true},
        {"middle chunk of 1,091 bytes", make_chunk({.index = 0, .count = 2, .payload = 1'079}),
         false},
        {"middle chunk of 1,092 bytes", make_chunk({.index = 0, .count = 2, .payload = 1'080}),
         true},
        {"last chunk of 1,091 bytes", make_chunk({.index = 1, .count = 2, .payload = 1'079}), true},
        {"last chunk of 1,093 bytes", make_chunk({.index = 1, .count = 2, .payload = 1'081}),
         false},
        {"width 15", make_chunk({.width = 15}), false},
        {"width 16", make_chunk({.width = 16}), true},
        {"width 4,096", make_chunk({.width = 4'096}), true},
        {"width 4,097", make_chunk({.width = 4'097}), false},
        {"height 15", make_chunk({.height = 15}), false},
        {"height 4,097", make_chunk({.height = 4'097}), false},
        {"index equal to count", make_chunk({.index = 2, .count = 2}), false},
        {"count 0", make_chunk({.index = 0, .count = 0}), false},
        {"format byte 1", wrong_format, false},
        {"keyframe byte ignored", make_chunk({.keyframe = 0xFE}), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check_video_chunk(c.chunk), c.accepted) << c.name;
    }
}

class ReassemblerTest : public ::testing::Test {
  protected:
    // Members are built before SetUp runs, so reassembler_ already exists when the logger is
    // registered. The sink keeps up to 64 lines in memory for log_lines().
    void SetUp() override {
        sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
        sink_->set_pattern("%l %n %v");
        logger_ = std::make_shared<spdlog::logger>("protocol::video", sink_);
        spdlog::register_logger(logger_);
    }
    // The registry is global and refuses a second logger of the same name, so without this drop
    // the next test's SetUp would fail.
    void TearDown() override { spdlog::drop("protocol::video"); }

    std::vector<std::string> log_lines() const { return sink_->last_formatted(); }

    std::optional<ReassembledFrame> push(std::uint64_t sender, const Bytes& chunk,
                                         Reassembler::Clock::time_point at) {
        return reassembler_.push_chunk(sender, chunk, at);
    }

    Reassembler reassembler_;
    // A fixed start time makes ages exact and independent of the real clock.
    Reassembler::Clock::time_point t0_ = Reassembler::Clock::time_point{} + 1'000s;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    std::shared_ptr<spdlog::logger> logger_;
};

TEST_F(ReassemblerTest, SingleChunkFrameCompletesAtOnce) {
    const auto frame = push(7, make_chunk({.frame_seq = 3, .keyframe = 1, .payload = 50}), t0_);
    ASSERT_TRUE(frame.has_value());
    // The chunk has index 0, so its payload bytes are all 1.
    EXPECT_EQ(frame->data, Bytes(50, 1));
    EXPECT_EQ(frame->sender, 7U);
    EXPECT_EQ(frame->frame_seq, 3U);
    EXPECT_EQ(frame->width, 640);
    EXPECT_EQ(frame->height, 480);
    EXPECT_TRUE(frame->keyframe);
    EXPECT_EQ(reassembler_.pending_frames(), 0U);
    EXPECT_EQ(reassembler_.counters().frames_completed, 1U);
}

TEST_F(ReassemblerTest, PackedFrameSurvivesAnyArrivalOrder) {
    for (const std::size_t size : {1'081UL, 5'000UL, 275'400UL}) {
        const Bytes original = frame_bytes(size);
        // All three frames use sender 1 and sequence 42. That works because a completed frame
        // leaves nothing pending that the next one could clash with.
        const auto packed = pack_video_frame(original, {42, 1920, 1080, false});
        ASSERT_TRUE(packed.has_value());
        // Reverse order: the last chunk (with the short payload) arrives first.
        std::optional<ReassembledFrame> result;
        // The test and decrement in the condition let an unsigned index count down to 0 without
        // wrapping. The early arrival of the short last chunk means the frame size can't be taken
        // from the first chunk seen.
        for (std::size_t i = packed->chunk_count(); i-- > 0;) {
            ASSERT_FALSE(result.has_value());
            result = reassembler_.push_chunk(1, packed->chunk(i), t0_);
        }
        ASSERT_TRUE(result.has_value()) << size;
        EXPECT_EQ(result->data, original) << size;
        EXPECT_FALSE(result->keyframe);
    }
    EXPECT_EQ(reassembler_.pending_frames(), 0U);
}

TEST_F(ReassemblerTest, DuplicateChunkIsRefusedAndFrameStillCompletes) {
    const Bytes first = make_chunk({.index = 0, .count = 3, .payload = 1'080});
    EXPECT_FALSE(push(1, first, t0_));
    // The repeat is counted as rejected and must not count towards the three chunks needed, or the
    // frame would complete with a gap.
    EXPECT_FALSE(push(1, first, t0_));
    EXPECT_EQ(reassembler_.counters().chunks_rejected, 1U);
    EXPECT_FALSE(push(1, make_chunk({.index = 2, .count = 3, .payload = 10}), t0_));
    const auto frame = push(1, make_chunk({.index = 1, .count = 3, .payload = 1'080}), t0_);
    ASSERT_TRUE(frame.has_value());
    // 1,080 + 1,080 + 10 bytes. Chunks arrived as 0, 2, 1, but the bytes checked below show them
    // placed by index.
    ASSERT_EQ(frame->data.size(), 2'170U);
    EXPECT_EQ(frame->data[0], 1);
    EXPECT_EQ(frame->data[1'080], 2);
    EXPECT_EQ(frame->data[2'169], 3);
}

TEST_F(ReassemblerTest, MismatchedChunksAreRefusedWithoutTouchingTheFrame) {
    EXPECT_FALSE(push(1, make_chunk({.index = 0, .count = 2, .payload = 1'080}), t0_));
    // Each chunk is valid by itself, so the refusal comes from comparing it with the pending
    // frame. The one with count 3 needs a full payload because index 1 is then not the last.
    const std::vector<Bytes> mismatched = {
        make_chunk({.index = 1, .count = 3, .payload = 1'080}),
        make_chunk({.index = 1, .count = 2, .width = 800, .payload = 5}),
        make_chunk({.index = 1, .count = 2, .height = 600, .payload = 5}),
        make_chunk({.index = 1, .count = 2, .keyframe = 1, .payload = 5}),
    };
    for (const auto& chunk : mismatched) {
        EXPECT_FALSE(push(1, chunk, t0_));
    }
    EXPECT_EQ(reassembler_.counters().chunks_rejected, mismatched.size());
    EXPECT_EQ(reassembler_.pending_frames(), 1U);
    // Another sender's frame with the same sequence is a frame of its own.
    EXPECT_FALSE(push(2, make_chunk({.index = 1, .count = 2, .payload = 5}), t0_));
    EXPECT_EQ(reassembler_.pending_frames(), 2U);

    // Index 1 is still free after four refused attempts, so the matching chunk completes the
    // frame: 1,080 + 5 = 1,085 bytes.
    const auto frame = push(1, make_chunk({.index = 1, .count = 2, .payload = 5}), t0_);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->data.size(), 1'085U);
    EXPECT_EQ(frame->sender, 1U);
}

TEST_F(ReassemblerTest, KeyframeIsTheLowestBit) {
    // 3 is binary 11 and counts as a keyframe; 2 is binary 10 and does not, although it is not
    // zero.
    const auto three = push(1, make_chunk({.frame_seq = 1, .keyframe = 3}), t0_);
    const auto two = push(1, make_chunk({.frame_seq = 2, .keyframe = 2}), t0_);
    ASSERT_TRUE(three && two);
    EXPECT_TRUE(three->keyframe);
    EXPECT_FALSE(two->keyframe);
}

TEST_F(ReassemblerTest, InvalidChunkIsCountedAndDoesNotSweep) {
    EXPECT_FALSE(push(1, make_chunk({.index = 0, .count = 2, .payload = 1'080}), t0_));
    // Ten seconds is far past the time-out, yet the pending frame stays: a chunk that fails
    // validation is counted and dropped before stale frames are looked for.
    EXPECT_FALSE(push(1, make_chunk({.width = 15}), t0_ + 10s));
    EXPECT_EQ(reassembler_.pending_frames(), 1U);
    EXPECT_EQ(reassembler_.counters().chunks_received, 2U);
    EXPECT_EQ(reassembler_.counters().chunks_rejected, 1U);
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(ReassemblerTest, StaleFrameTimesOutWithWarningAndLateChunkStartsAgain) {
    EXPECT_FALSE(push(
        9, make_chunk({.index = 0, .count = 3, .frame_seq = 5, .keyframe = 1, .payload = 1'080}),
        t0_));
    // Just under the time-out the frame is kept.
    EXPECT_FALSE(push(
        9, make_chunk({.index = 1, .count = 3, .frame_seq = 5, .keyframe = 1, .payload = 1'080}),
        t0_ + 1'999ms));
    EXPECT_TRUE(log_lines().empty());
    // Age runs from the first chunk, not the latest: chunk 1 came just 1 ms earlier, but the frame
    // is now 2 s old and is dropped. The sweep also runs before the new chunk is stored, or this
    // third chunk would have completed the frame.
    EXPECT_FALSE(
        push(9, make_chunk({.index = 2, .count = 3, .frame_seq = 5, .keyframe = 1, .payload = 7}),
             t0_ + 2s));
    ASSERT_EQ(log_lines().size(), 1U);
    EXPECT_EQ(log_lines()[0],
              "warning protocol::video reassembly timeout: dropped frame seq=5 from 9 with 2/3 "
              "chunks (keyframe: true)\n");
    EXPECT_EQ(reassembler_.counters().frames_timed_out, 1U);
    // The late chunk began a new entry with one chunk in.
    EXPECT_EQ(reassembler_.pending_frames(), 1U);
    EXPECT_FALSE(push(
        9, make_chunk({.index = 0, .count = 3, .frame_seq = 5, .keyframe = 1, .payload = 1'080}),
        t0_ + 2s));
    const auto frame = push(
        9, make_chunk({.index = 1, .count = 3, .frame_seq = 5, .keyframe = 1, .payload = 1'080}),
        t0_ + 2s);
    ASSERT_TRUE(frame.has_value());
    // The total of 1,080 + 1,080 + 7 shows that the late chunk was kept and that chunks 0 and 1
    // had to be sent again.
    EXPECT_EQ(frame->data.size(), 2'167U);
}

TEST_F(ReassemblerTest, SweepRemovesStaleFramesOfEverySender) {
    EXPECT_FALSE(push(1, make_chunk({.index = 0, .count = 2, .payload = 1'080}), t0_));
    EXPECT_FALSE(push(2, make_chunk({.index = 0, .count = 2, .payload = 1'080}), t0_ + 1s));
    // A chunk from sender 3 triggers the sweep. By then sender 1's frame is 2.5 s old and goes,
    // while sender 2's is 1.5 s old and stays.
    EXPECT_TRUE(push(3, make_chunk({}), t0_ + 2'500ms));
    EXPECT_EQ(reassembler_.pending_frames(), 1U);
    EXPECT_EQ(log_lines().size(), 1U);
    EXPECT_EQ(reassembler_.counters().frames_timed_out, 1U);
}

TEST_F(ReassemblerTest, SeventeenthFrameEvictsTheOldestSilently) {
    // Arrivals are 1 ms apart so that the frames have a clear order of age, and the whole test
    // ends well within 2 s so that no time-out interferes.
    for (std::uint32_t seq = 0; seq < MAX_PENDING_FRAMES; ++seq) {
        EXPECT_FALSE(push(1,
                          make_chunk({.index = 0, .count = 2, .frame_seq = seq, .payload = 1'080}),
                          t0_ + std::chrono::milliseconds(seq)));
    }
    EXPECT_EQ(reassembler_.pending_frames(), 16U);
    EXPECT_FALSE(push(1, make_chunk({.index = 0, .count = 2, .frame_seq = 16, .payload = 1'080}),
                      t0_ + 100ms));
    EXPECT_EQ(reassembler_.pending_frames(), 16U);
    EXPECT_EQ(reassembler_.counters().frames_evicted, 1U);
    // Unlike a time-out, an eviction shows up in the counter but writes no log line.
    EXPECT_TRUE(log_lines().empty());

    // Frame 0 was the oldest: its second chunk now starts a fresh, incomplete entry
    // (evicting frame 1), while frame 2 still completes.
    EXPECT_FALSE(
        push(1, make_chunk({.index = 1, .count = 2, .frame_seq = 0, .payload = 3}), t0_ + 101ms));
    EXPECT_EQ(reassembler_.counters().frames_evicted, 2U);
    // Completing frame 2 proves that it was not among the two evicted, so eviction went by age: 0
    // first, then 1.
    EXPECT_TRUE(
        push(1, make_chunk({.index = 1, .count = 2, .frame_seq = 2, .payload = 3}), t0_ + 102ms));
    // A chunk of a frame already pending needs no room.
    EXPECT_TRUE(push(1, make_chunk({.index = 1, .count = 2, .frame_seq = 3, .payload = 1'079}),
                     t0_ + 103ms));
    EXPECT_EQ(reassembler_.counters().frames_evicted, 2U);
}

TEST_F(ReassemblerTest, RemoveSenderFreesOnlyThatSenderAndKeepsCounters) {
    EXPECT_FALSE(
        push(1, make_chunk({.index = 0, .count = 2, .frame_seq = 1, .payload = 1'080}), t0_));
    EXPECT_FALSE(
        push(1, make_chunk({.index = 0, .count = 2, .frame_seq = 2, .payload = 1'080}), t0_));
    EXPECT_FALSE(
        push(2, make_chunk({.index = 0, .count = 2, .frame_seq = 1, .payload = 1'080}), t0_));
    // Taken as a copy, so it keeps the old values while the counters inside the reassembler may
    // move on.
    const ReassemblerCounters before = reassembler_.counters();
    // The result is the number of pending frames dropped; a second call finds none and returns 0.
    // Those frames are not added to the evicted or timed-out counts.
    EXPECT_EQ(reassembler_.remove_sender(1), 2U);
    EXPECT_EQ(reassembler_.pending_frames(), 1U);
    EXPECT_EQ(reassembler_.remove_sender(1), 0U);
    const ReassemblerCounters& after = reassembler_.counters();
    EXPECT_EQ(after.chunks_received, before.chunks_received);
    EXPECT_EQ(after.frames_evicted, before.frames_evicted);
    EXPECT_EQ(after.frames_timed_out, before.frames_timed_out);
    // Sender 2 also uses sequence 1, so completing its frame shows that removal went by sender and
    // not by sequence alone.
    EXPECT_TRUE(push(2, make_chunk({.index = 1, .count = 2, .frame_seq = 1, .payload = 1}), t0_));
}

}  // namespace
}  // namespace protocol
