// Framing, numbering and hand-over of system-sound packets.

#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "stream/opus_codec.hpp"
#include "stream/system_audio_framer.hpp"

namespace audio::stream {
namespace {

// Writes the call number as a one-byte packet; fails on the calls listed.
class ScriptedEncoder final : public StereoFrameEncoder {
  public:
    // `failing` holds call numbers counted from zero; by default no call fails.
    explicit ScriptedEncoder(std::set<int> failing = {}) : failing_(std::move(failing)) {}
    platform::Result<std::size_t> encode(std::span<const float> frame,
                                         std::span<std::uint8_t> out) override {
        EXPECT_EQ(frame.size(), static_cast<std::size_t>(kStreamFrameSamples));
        // The number is taken before the failure check, so failed calls count too and a packet's
        // byte tells which call made it.
        const int call = calls_++;
        if (failing_.contains(call)) {
            return platform::fail("opus_encode_float: internal error");
        }
        out[0] = static_cast<std::uint8_t>(call);
        return std::size_t{1};
    }
    int calls() const { return calls_; }

  private:
    std::set<int> failing_;
    int calls_ = 0;
};

// Checks that each packet is marked as 20 ms of stereo and returns the sequence numbers in the
// order received.
std::vector<std::uint32_t> seqs(std::vector<SystemAudioPacket> packets) {
    std::vector<std::uint32_t> out;
    for (const auto& p : packets) {
        EXPECT_EQ(p.frame_ms, 20);
        EXPECT_EQ(p.channels, 2);
        out.push_back(p.seq);
    }
    return out;
}

TEST(SystemAudioFramer, OnePacketPer1920SamplesWhateverTheChunking) {
    ScriptedEncoder encoder;
    auto [tx, rx] = platform::bounded<SystemAudioPacket>(8);
    SystemAudioFramer framer(encoder, tx);
    // 700 does not divide 1920, so frame borders fall inside chunks and the framer has to carry a
    // remainder from one push to the next.
    std::vector<float> chunk(700, 0.1f);
    for (int i = 0; i < 11; ++i) {  // 7700 samples: four frames and 20 left over
        ASSERT_TRUE(framer.push(chunk));
    }
    EXPECT_EQ(seqs(rx.drain()), (std::vector<std::uint32_t>{0, 1, 2, 3}));
    // The 20 samples left over and these 1900 make exactly one more frame; had the remainder been
    // lost, no packet would come.
    ASSERT_TRUE(framer.push(std::vector<float>(1900, 0.1f)));
    EXPECT_EQ(seqs(rx.drain()), (std::vector<std::uint32_t>{4}));
}

TEST(SystemAudioFramer, EncodeErrorLeavesNoSequenceGap) {
    // Calls 1 and 2 fail, so calls 0, 3 and 4 make the packets, and these are numbered 0, 1 and 2.
    // A number is used up only once a frame has been encoded.
    ScriptedEncoder encoder({1, 2});
    auto [tx, rx] = platform::bounded<SystemAudioPacket>(8);
    SystemAudioFramer framer(encoder, tx);
    // An encode error does not end the worker: push still returns true and goes on with the later
    // frames.
    ASSERT_TRUE(framer.push(std::vector<float>(5 * kStreamFrameSamples, 0.0f)));
    const auto packets = rx.drain();
    EXPECT_EQ(seqs(packets), (std::vector<std::uint32_t>{0, 1, 2}));
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[1].data, (std::vector<std::uint8_t>{3}));  // from the fourth encode call
}

TEST(SystemAudioFramer, FullChannelDropsPacketsAndSkipsTheirNumbers) {
    ScriptedEncoder encoder;
    auto [tx, rx] = platform::bounded<SystemAudioPacket>(8);
    SystemAudioFramer framer(encoder, tx);
    // Ten frames meet a channel for eight. Packets 8 and 9 are dropped but keep their numbers, so
    // after the drain the next packet is 10 and the receiver can see the gap. A full channel,
    // unlike a disconnected one, leaves push returning true.
    ASSERT_TRUE(framer.push(std::vector<float>(10 * kStreamFrameSamples, 0.0f)));
    EXPECT_EQ(seqs(rx.drain()), (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    ASSERT_TRUE(framer.push(std::vector<float>(kStreamFrameSamples, 0.0f)));
    EXPECT_EQ(seqs(rx.drain()), (std::vector<std::uint32_t>{10}));
}

TEST(SystemAudioFramer, DisconnectedOwnerEndsTheWorker) {
    ScriptedEncoder encoder;
    auto [tx, rx] = platform::bounded<SystemAudioPacket>(8);
    SystemAudioFramer framer(encoder, tx);
    { auto gone = std::move(rx); }
    // 1000 samples are less than a frame, so nothing is sent and the missing receiver goes
    // unnoticed.
    EXPECT_TRUE(framer.push(std::vector<float>(1000, 0.0f)));
    // Now 6760 samples are waiting, enough for three frames, but push gives up at the first failed
    // send, so the encoder is called only once.
    EXPECT_FALSE(framer.push(std::vector<float>(3 * kStreamFrameSamples, 0.0f)));
    EXPECT_EQ(encoder.calls(), 1);
}

TEST(SystemAudioFramer, RealOpusPacketsStayWithinTheLimit) {
    auto encoder = OpusStereoEncoder::create();
    ASSERT_TRUE(encoder.ok());
    // 128000 bit/s over 20 ms is 2560 bits, about 320 bytes a packet, well above the lower bound
    // of 100 checked below.
    ASSERT_TRUE(encoder->set_bitrate(128000).ok());
    ASSERT_TRUE(encoder->set_dtx(false).ok());
    auto [tx, rx] = platform::bounded<SystemAudioPacket>(8);
    SystemAudioFramer framer(*encoder, tx);
    std::vector<float> noise(4 * kStreamFrameSamples);
    // A fixed start value gives the same noise on every run; the unsigned arithmetic wraps at 32
    // bits by definition.
    std::uint32_t state = 1;
    for (float& v : noise) {
        state = state * 1664525u + 1013904223u;
        // The shift leaves 24 bits, which a float holds exactly. Dividing by 2^24 gives 0 up to
        // but not including 1, and the rest maps that to -1 up to 1; 0x800000, for example,
        // becomes 0.
        v = static_cast<float>(state >> 8) / static_cast<float>(1u << 24) * 2.0f - 1.0f;
    }
    ASSERT_TRUE(framer.push(noise));
    const auto packets = rx.drain();
    ASSERT_EQ(packets.size(), 4u);
    for (const auto& p : packets) {
        EXPECT_GT(p.data.size(), 100u);
        EXPECT_LE(p.data.size(), kMaxStreamPacketBytes);
    }
}

}  // namespace
}  // namespace audio::stream
