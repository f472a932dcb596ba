// The voice decoder's sequence handling, gap recovery and thread loop, on real Opus packets.
#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>
#include <thread>
#include <vector>

#include "audio/decoder.hpp"

namespace {

using audio::DecodedFrame;
using audio::VoicePacket;
using audio::decoder::Clock;
using audio::decoder::VoiceDecoder;
using std::chrono::milliseconds;

// 10 ms Opus packets of a tone, with in-band FEC, keyed by sequence number.
class Packets {
  public:
    Packets() {
        int error = 0;
        encoder_ = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
        // libopus writes redundancy only when FEC is on and the expected loss is above zero, so
        // this call and the loss percentage below are needed together. Without either, the gap
        // tests would have no FEC data to rebuild from.
        opus_encoder_ctl(encoder_, OPUS_SET_INBAND_FEC(1));
        opus_encoder_ctl(encoder_, OPUS_SET_PACKET_LOSS_PERC(20));
        opus_encoder_ctl(encoder_, OPUS_SET_BITRATE(32000));
    }
    ~Packets() { opus_encoder_destroy(encoder_); }

    // The tone runs on from call to call, whatever `seq` says: `seq` only labels the packet. In
    // feed({1, 2, 4}) the audio of 4 directly follows that of 2, and the FEC data inside 4
    // describes the audio of 2. That is why the tests check sequence numbers, sizes, flags and
    // counters, but not the waveform.
    VoicePacket make(std::uint32_t seq, std::uint64_t peer = 7) {
        std::vector<float> pcm(480);
        for (std::size_t i = 0; i < pcm.size(); ++i) {
            pcm[i] = 0.3f * std::sin(static_cast<float>(phase_++) * 0.05f);
        }
        std::vector<std::uint8_t> data(400);
        int size = opus_encode_float(encoder_, pcm.data(), 480, data.data(), 400);
        // A negative size is an Opus error code. Clamping it to 0 gives an empty payload, where a
        // plain cast to size_t would ask for a huge buffer.
        data.resize(static_cast<std::size_t>(std::max(size, 0)));
        return VoicePacket{data, peer, seq, seq * 480};
    }

  private:
    OpusEncoder* encoder_ = nullptr;
    std::uint64_t phase_ = 0;
};

// The order of the members matters: the decoder is built from `stats` and its callback writes into
// `frames`, so both come first and outlive it. The callback holds `this`, so a Fixture must stay
// where it was built.
struct Fixture {
    std::shared_ptr<audio::AudioStats> stats = std::make_shared<audio::AudioStats>();
    std::vector<DecodedFrame> frames;
    VoiceDecoder decoder{[this](DecodedFrame&& f) { frames.push_back(std::move(f)); }, stats};
    Packets packets;
    // Read once and then fixed, so packets fed together arrive at the same instant. Time passes
    // only when a test hands a later value to sweep().
    Clock::time_point now = Clock::now();

    // Packets go to peer 7, the default of make(), in the order listed, which is also the order in
    // which they are encoded.
    void feed(std::initializer_list<std::uint32_t> seqs) {
        for (std::uint32_t seq : seqs) {
            decoder.handle_packet(packets.make(seq), now);
        }
    }
    std::vector<std::uint32_t> seqs() const {
        std::vector<std::uint32_t> out;
        for (const auto& f : frames) {
            out.push_back(f.seq);
        }
        return out;
    }
    // The flag is set for frames rebuilt from FEC as well as for extrapolated ones. Only the
    // counters in `stats` tell the two apart.
    std::vector<bool> concealed() const {
        std::vector<bool> out;
        for (const auto& f : frames) {
            out.push_back(f.plc);
        }
        return out;
    }
};

TEST(PlaybackDecoder, SwappedPacketsAreReorderedWithoutLoss) {
    Fixture f;
    f.feed({1, 2, 4});
    // Packet 4 is held back because 3 is expected next. Feeding 3 then releases both, and nothing
    // counts as lost.
    EXPECT_EQ(f.decoder.buffered(7), 1u);
    f.feed({3});
    EXPECT_EQ(f.seqs(), (std::vector<std::uint32_t>{1, 2, 3, 4}));
    EXPECT_EQ(f.stats->packets_lost.load(), 0u);
    EXPECT_EQ(f.stats->packets_received.load(), 4u);
    for (const auto& frame : f.frames) {
        EXPECT_EQ(frame.pcm.size(), 480u);
        EXPECT_FALSE(frame.plc);
    }
}

TEST(PlaybackDecoder, GapFilledFromFecAfterTheWait) {
    Fixture f;
    f.feed({1, 2, 4});
    // The limit is strict: a packet that has waited exactly 30 ms is still held, and one
    // millisecond more gives up on the gap.
    f.decoder.sweep(f.now + milliseconds(30));
    EXPECT_EQ(f.frames.size(), 2u) << "30 ms is not yet too long";
    f.decoder.sweep(f.now + milliseconds(31));
    ASSERT_EQ(f.seqs(), (std::vector<std::uint32_t>{1, 2, 3, 4}));
    const DecodedFrame& rebuilt = f.frames[2];
    EXPECT_TRUE(rebuilt.plc);
    // The time of the missing frame is worked out backwards from the packet after the gap: 4 x 480
    // = 1920, less one frame of 480, is 1440, the timestamp packet 3 would have carried.
    EXPECT_EQ(rebuilt.timestamp, 4u * 480 - 480);
    EXPECT_EQ(rebuilt.pcm.size(), 480u) << "one lost 10 ms packet is rebuilt as 10 ms";
    EXPECT_EQ(f.stats->packets_lost.load(), 1u);
    EXPECT_EQ(f.stats->fec_frames.load(), 1u);
    EXPECT_EQ(f.stats->plc_frames.load(), 0u);
}

TEST(PlaybackDecoder, FourBufferedPacketsForceConcealmentAtOnce) {
    Fixture f;
    // Three packets wait behind the gap of 11 to 13, so only 10 has come out. Packet 17 makes
    // four, and the gap is filled at once although the clock has not moved.
    f.feed({10, 14, 15, 16});
    EXPECT_EQ(f.frames.size(), 1u);
    f.feed({17});
    EXPECT_EQ(f.seqs(), (std::vector<std::uint32_t>{10, 11, 12, 13, 14, 15, 16, 17}));
    EXPECT_EQ(f.concealed(),
              (std::vector<bool>{false, true, true, true, false, false, false, false}));
    EXPECT_EQ(f.stats->packets_lost.load(), 3u);
    // A packet's FEC data covers only the one before it, so 14 can restore 13, while 11 and 12
    // have to be extrapolated: 2 + 1 = 3 lost packets.
    EXPECT_EQ(f.stats->plc_frames.load(), 2u);
    EXPECT_EQ(f.stats->fec_frames.load(), 1u);
    std::size_t total = 0;
    for (const auto& frame : f.frames) {
        total += frame.pcm.size();
    }
    EXPECT_EQ(total, 8u * 480) << "concealment adds exactly the missing duration";
    // Counted back from packet 14: 6720 - 1440 = 5280, which is 11 x 480. The next frame follows
    // 480 samples later.
    EXPECT_EQ(f.frames[1].timestamp, 14u * 480 - 3 * 480);
    EXPECT_EQ(f.frames[2].timestamp, 14u * 480 - 2 * 480);
}

TEST(PlaybackDecoder, LateDuplicateAndJumpingPackets) {
    struct Case {
        const char* what;
        std::uint32_t seq;
        std::uint64_t late;
        bool decoded_now;
        std::size_t buffered;
    };
    // After 99 and 100 the last packet is 100 and the expected one is 101. Late means 0 to 10
    // below the last, so 90 is dropped and 89 is a jump. Early means up to 20 beyond the expected,
    // so 121 waits and 122 is a jump.
    const Case cases[] = {
        {"a duplicate of the last", 100, 1, false, 0},
        {"ten below the last", 90, 1, false, 0},
        {"eleven below the last is a jump", 89, 0, true, 0},
        {"twenty beyond the expected is buffered", 121, 0, false, 1},
        {"twenty-one beyond the expected is a jump", 122, 0, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        f.feed({99, 100});
        f.feed({c.seq});
        EXPECT_EQ(f.stats->packets_late.load(), c.late);
        EXPECT_EQ(f.frames.size(), c.decoded_now ? 3u : 2u);
        EXPECT_EQ(f.decoder.buffered(7), c.buffered);
        if (c.decoded_now) {
            EXPECT_EQ(f.frames.back().seq, c.seq);
            // The jump must also move the expected number. After 89 the next packet is 90, which
            // would have been late before the jump and now has to be decoded.
            f.feed({c.seq + 1});
            EXPECT_EQ(f.frames.back().seq, c.seq + 1) << "continues from the jump";
        }
    }
}

TEST(PlaybackDecoder, SequenceWrapIsInOrder) {
    Fixture f;
    // 4294967295 + 1 is 0 in 32 bits, so order has to be judged by the wrapped difference. A plain
    // comparison would take 0 for a packet far behind.
    f.feed({4294967294u, 4294967295u, 0, 1});
    EXPECT_EQ(f.seqs(), (std::vector<std::uint32_t>{4294967294u, 4294967295u, 0, 1}));
    EXPECT_EQ(f.stats->packets_late.load() + f.stats->packets_lost.load(), 0u);
}

TEST(PlaybackDecoder, BrokenPacketIsConcealedAtOneFrame) {
    Fixture f;
    f.feed({1});
    // Sequence numbers and timestamps follow on from packet 1, so the gap logic stays out of it
    // and only decoding fails. Each bad packet still yields one 480-sample frame, which keeps the
    // timeline intact: three packets in, three frames out.
    VoicePacket empty{{}, 7, 2, 960};
    f.decoder.handle_packet(std::move(empty), f.now);
    VoicePacket garbage{{0xff, 0xff, 0xff, 0xff, 0xff}, 7, 3, 1440};
    f.decoder.handle_packet(std::move(garbage), f.now);
    EXPECT_EQ(f.stats->decode_errors.load(), 2u);
    ASSERT_EQ(f.frames.size(), 3u);
    EXPECT_TRUE(f.frames[1].plc);
    EXPECT_EQ(f.frames[1].pcm.size(), 480u);
    EXPECT_EQ(f.frames[2].pcm.size(), 480u);
}

TEST(PlaybackDecoder, PeersAreIndependent) {
    Fixture f;
    // An Opus encoder carries state from packet to packet, so the second peer's stream needs an
    // encoder of its own.
    Packets other;
    f.decoder.handle_packet(f.packets.make(5, 1), f.now);
    f.decoder.handle_packet(other.make(900, 2), f.now);
    // Packet 6 follows 5 of its own peer although 900 came in between, so each of the four packets
    // is decoded at once.
    f.decoder.handle_packet(f.packets.make(6, 1), f.now);
    f.decoder.handle_packet(other.make(901, 2), f.now);
    EXPECT_EQ(f.frames.size(), 4u);
    f.decoder.drop_peer(1);
    EXPECT_FALSE(f.decoder.has_peer(1));
    EXPECT_TRUE(f.decoder.has_peer(2));
}

// The thread loop: removal drops a peer's decoder unless the peer is added back first.
TEST(PlaybackDecoderThread, RemovedPeerIsResetAndReAddedPeerKeepsState) {
    auto packets_channel = audio::make_incoming_packet_channel();
    // A reference into the pair, not a copy: assigning to it at the end of the test destroys the
    // one sender there is, which closes the channel.
    auto& packet_tx = packets_channel.first;
    auto frames_channel = audio::make_decoded_frame_channel();
    auto& frame_rx = frames_channel.second;
    auto stats = std::make_shared<audio::AudioStats>();
    auto stop = audio::make_flag(false);
    auto removed = std::make_shared<audio::RemovedPeers>();
    std::jthread thread(audio::decoder::decoder_thread, std::move(packets_channel.second),
                        std::move(frames_channel.first), stats, stop, removed);
    Packets packets;
    // The wait is bounded, so a frame that never comes fails the assertion that checks the result.
    auto receive = [&] { return frame_rx.recv_timeout(std::chrono::seconds(2)); };

    packet_tx.try_send(packets.make(1));
    ASSERT_TRUE(receive());
    // Removed then added again before the thread looks: the state stays.
    removed->add(7);
    removed->take(7);
    packet_tx.try_send(packets.make(2));
    auto second = receive();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->seq, 2u);

    // Removed for good: the pass's sweep drops the decoder. Two packets of another peer make
    // sure a whole pass has run, so seq 40 then starts a new decoder.
    removed->add(7);
    Packets other;
    packet_tx.try_send(other.make(1, 8));
    packet_tx.try_send(other.make(2, 8));
    // These two calls take peer 8's frames off the channel, so that the next frame received is
    // peer 7's.
    ASSERT_TRUE(receive());
    ASSERT_TRUE(receive());
    packet_tx.try_send(packets.make(40));
    auto fresh = receive();
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->seq, 40u);
    EXPECT_FALSE(fresh->plc);
    EXPECT_EQ(stats->packets_late.load() + stats->packets_lost.load(), 0u);

    // Closing the packet channel ends the thread.
    packet_tx = audio::make_incoming_packet_channel().first;
    thread.join();
}

}  // namespace
