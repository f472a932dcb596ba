#pragma once

// The voice decoder: one Opus decoder per peer, a reorder window, late and jump handling, and
// gap recovery with loss concealment and in-band forward error correction.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "audio/channels.hpp"
#include "audio/records.hpp"

struct OpusDecoder;

namespace audio::decoder {

using Clock = std::chrono::steady_clock;

// Packets that wait longer than this for a missing predecessor are given up on.
inline constexpr auto kReorderWait = std::chrono::milliseconds(30);

class VoiceDecoder {
  public:
    // Every decoded or concealed frame goes to `sink` (the playback road drops it when full).
    VoiceDecoder(std::function<void(DecodedFrame&&)> sink, std::shared_ptr<AudioStats> stats);
    ~VoiceDecoder();
    VoiceDecoder(const VoiceDecoder&) = delete;
    VoiceDecoder& operator=(const VoiceDecoder&) = delete;

    // One received packet: decoded now, buffered for reordering, or dropped as late.
    void handle_packet(VoicePacket&& packet, Clock::time_point arrival);
    // Conceals the gaps before packets that have waited longer than kReorderWait.
    void sweep(Clock::time_point now);
    // Forgets a peer's decoder and buffered packets.
    void drop_peer(std::uint64_t peer);

    bool has_peer(std::uint64_t peer) const { return peers_.contains(peer); }
    std::size_t buffered(std::uint64_t peer) const;

  private:
    struct OpusDecoderDeleter {
        void operator()(OpusDecoder* decoder) const;
    };
    using DecoderHandle = std::unique_ptr<OpusDecoder, OpusDecoderDeleter>;

    struct Buffered {
        VoicePacket packet;
        Clock::time_point arrival;
    };

    struct PeerDecoder {
        std::vector<Buffered> reorder;
        DecoderHandle decoder;
        std::uint32_t last = 0;
        bool started = false;
    };

    static DecoderHandle create_decoder(int& error);
    void decode_packet(PeerDecoder& peer, const VoicePacket& packet, Clock::time_point arrival);
    void recover_gap(PeerDecoder& peer, std::uint64_t id);
    void drain(PeerDecoder& peer);
    int conceal(PeerDecoder& peer, int samples);
    void send(std::uint64_t peer, int samples, std::uint32_t seq, std::uint32_t timestamp,
              Clock::time_point received_at, bool concealed);

    std::function<void(DecodedFrame&&)> sink_;
    std::shared_ptr<AudioStats> stats_;
    std::unordered_map<std::uint64_t, PeerDecoder> peers_;
    std::vector<float> scratch_;
};

// The decoder thread's body: runs until `stop` is set or every packet sender is gone.
void decoder_thread(PacketReceiver incoming, DecodedFrameSender decoded,
                    std::shared_ptr<AudioStats> stats, SharedFlag stop,
                    std::shared_ptr<RemovedPeers> removed);

}  // namespace audio::decoder
