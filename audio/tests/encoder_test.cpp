// The voice encoder and its thread, on real libopus.

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <vector>

#include "audio/encoder.hpp"
#include "lib/log.hpp"

namespace audio {
namespace {

// The index shifts the time base, so consecutive indices give one unbroken tone: frame 1 starts 10
// ms in, where frame 0 ended. The default amplitude keeps the sum of both sines within 0.45.
VoiceFrame tone_frame(std::size_t index, float amplitude = 0.3f) {
    VoiceFrame frame;
    for (std::size_t i = 0; i < frame.size(); ++i) {
        const double t = double(index * frame.size() + i) / 48000.0;
        frame[i] =
            amplitude * float(std::sin(2 * M_PI * 300 * t) + 0.5 * std::sin(2 * M_PI * 1250 * t));
    }
    return frame;
}

std::unique_ptr<VoiceEncoder> make(const std::shared_ptr<AudioStats>& stats) {
    auto made = VoiceEncoder::create(stats);
    EXPECT_TRUE(made.ok());
    return std::move(made).value();
}

TEST(VoiceEncoder, FirstPacketStartsAtZeroAndCountsAreKept) {
    auto stats = std::make_shared<AudioStats>();
    auto encoder = make(stats);
    // The starting value before any loss has been measured; later tests rely on it to show that
    // nothing was adapted.
    EXPECT_EQ(encoder->expected_loss(), 5);
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < 10; ++i) {
        auto packet = encoder->encode(tone_frame(i));
        ASSERT_TRUE(packet) << i;
        EXPECT_EQ(packet->seq, i);
        // Each frame is 480 samples, so the packets are stamped 0, 480, 960 and so on.
        EXPECT_EQ(packet->timestamp, 480 * i);
        EXPECT_EQ(packet->peer, 0u);
        EXPECT_GE(packet->data.size(), 3u);
        EXPECT_LE(packet->data.size(), 256u);
        bytes += packet->data.size();
        EXPECT_EQ(stats->last_packet_bytes.load(), packet->data.size());
    }
    EXPECT_EQ(stats->packets_sent.load(), 10u);
    EXPECT_EQ(stats->bytes_sent.load(), bytes);
    EXPECT_FALSE(stats->dtx_active.load());
    EXPECT_GT(stats->avg_packet_bytes.load(), 3.0f);
}

TEST(VoiceEncoder, SilenceMakesNoPacketsButMovesTimestamp) {
    auto stats = std::make_shared<AudioStats>();
    auto encoder = make(stats);
    for (std::size_t i = 0; i < 20; ++i) {
        ASSERT_TRUE(encoder->encode(tone_frame(i)));
    }
    const VoiceFrame silence{};
    std::size_t dtx_frames = 0;
    for (int i = 0; i < 100; ++i) {
        if (!encoder->encode(silence)) {
            ++dtx_frames;
        }
    }
    // The encoder may still send some packets during silence, so the test asks for a clear
    // majority of skipped frames, not an exact count.
    EXPECT_GT(dtx_frames, 80u);
    EXPECT_TRUE(stats->dtx_active.load());
    // Sequence numbers count packets, not frames, so the next tone must take up this number
    // without a gap for the skipped frames.
    const std::uint32_t seq = encoder->next_seq();
    auto packet = encoder->encode(tone_frame(200));
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->seq, seq);
    EXPECT_EQ(packet->timestamp, 480u * 120);  // the pause shows in the timestamp
    // The 20 opening tones, the silent frames that still made a packet, and the closing tone.
    EXPECT_EQ(stats->packets_sent.load(), 20u + (100 - dtx_frames) + 1);
}

TEST(VoiceEncoder, WrongLengthIsRejectedWithoutMovingAnything) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
    auto stats = std::make_shared<AudioStats>();
    auto encoder = make(stats);
    // The extra sink catches the rejection message and is taken off again straight after the call,
    // so the shared logger is left as it was.
    audio::logger("audio::encoder").sinks().push_back(sink);
    std::vector<float> long_frame(960, 0.1f);
    EXPECT_FALSE(encoder->encode(long_frame));
    audio::logger("audio::encoder").sinks().pop_back();
    EXPECT_EQ(encoder->next_seq(), 0u);
    EXPECT_EQ(encoder->next_timestamp(), 0u);
    EXPECT_EQ(stats->encode_errors.load(), 0u);
    const auto lines = sink->last_formatted();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("Encoder: expected 480 samples, got 960"), std::string::npos);
    // Wrong-length frames do not count towards the loss adaptation either.
    stats->packets_lost.store(100);
    // The level is lowered only for the loop, which would otherwise log a rejection for each of
    // its 300 frames.
    const auto level = audio::logger("audio::encoder").level();
    audio::logger("audio::encoder").set_level(spdlog::level::off);
    // 300 calls are more than the 200 frames after which valid input adapts, so the 100 lost
    // packets would show in the expected loss if rejected frames were counted.
    for (int i = 0; i < 300; ++i) {
        (void)encoder->encode(long_frame);
    }
    audio::logger("audio::encoder").set_level(level);
    EXPECT_EQ(encoder->expected_loss(), 5);
}

TEST(VoiceEncoder, ExpectedLossFollowsReceivedVoiceEveryTwoSeconds) {
    struct Case {
        std::uint64_t received, lost;
        int expected;
    };
    // Fifty packets in total are too few to judge, so 40/10 stays at 5. 45/6 is one more and gives
    // 6 of 51, 11.8 %, cut to 11. 10/90 is capped at 20, and no loss at all brings the value down
    // to 0.
    for (const Case c : {Case{40, 10, 5}, Case{45, 6, 11}, Case{10, 90, 20}, Case{100, 0, 0}}) {
        auto stats = std::make_shared<AudioStats>();
        auto encoder = make(stats);
        stats->packets_received.store(c.received);
        stats->packets_lost.store(c.lost);
        const VoiceFrame silence{};
        // At 10 ms a frame, two seconds are 200 frames: after 199 the value must be untouched, and
        // the next one changes it. Silent frames count as well.
        for (int i = 0; i < 199; ++i) {
            (void)encoder->encode(silence);
        }
        EXPECT_EQ(encoder->expected_loss(), 5);
        (void)encoder->encode(silence);
        EXPECT_EQ(encoder->expected_loss(), c.expected) << c.received << "/" << c.lost;
    }
}

TEST(VoiceEncoder, AdaptationUsesDeltasSinceLastTime) {
    auto stats = std::make_shared<AudioStats>();
    auto encoder = make(stats);
    const VoiceFrame silence{};
    stats->packets_received.store(45);
    stats->packets_lost.store(6);
    for (int i = 0; i < 200; ++i) {
        (void)encoder->encode(silence);
    }
    ASSERT_EQ(encoder->expected_loss(), 11);
    // The running totals alone would be 16 lost of 101 and would move the value to 15, so staying
    // at 11 shows that only the difference is used.
    stats->packets_received.store(45 + 40);  // only 50 more since: no change
    stats->packets_lost.store(6 + 10);
    for (int i = 0; i < 200; ++i) {
        (void)encoder->encode(silence);
    }
    EXPECT_EQ(encoder->expected_loss(), 11);
}

TEST(EncoderThread, EncodesUntilFramesCloseAndCountsFullQueue) {
    auto stats = std::make_shared<AudioStats>();
    auto [frame_tx, frame_rx] = make_frame_channel();
    auto [packet_tx, packet_rx] = make_encoded_packet_channel();
    auto thread = start_encoder_thread(std::move(frame_rx), std::move(packet_tx), stats,
                                       std::make_shared<InputControls>(0.01f, 1.0f));
    ASSERT_TRUE(thread.ok());
    for (std::size_t i = 0; i < 20; ++i) {
        ASSERT_EQ(frame_tx.send(tone_frame(i)), platform::SendStatus::Sent);
    }
    { auto closing = std::move(frame_tx); }
    // The block above destroys the sender, which lets the thread finish the queued frames and end;
    // the join depends on that.
    thread.value().join();
    EXPECT_EQ(stats->packets_sent.load(), 20u);
    // Packets are not received until after the join, so the first 8 fill the channel and the other
    // 12 are dropped. They still count as sent, since all 20 were encoded.
    EXPECT_EQ(stats->frames_dropped.load(), 12u);  // the packet channel holds 8
    // The oldest packets are the ones kept; a full channel refuses newcomers and does not push out
    // what it holds.
    for (std::uint32_t seq = 0; seq < 8; ++seq) {
        auto packet = packet_rx.try_recv();
        ASSERT_TRUE(packet);
        EXPECT_EQ(packet->seq, seq);
        EXPECT_EQ(packet->timestamp, seq * 480);
    }
}

}  // namespace
}  // namespace audio
