/*
 * Turns voice packets from several peers into PCM frames, keeping an Opus decoder and a reorder
 * buffer per peer. handle_packet sorts a packet by its distance from the next expected number:
 * late ones are dropped, the expected one is decoded at once, near ones wait and a far one
 * restarts the stream. When four packets are waiting, or sweep finds one that waited too long,
 * recover_gap fills the missing numbers and drain decodes what has become consecutive. Results
 * pass through the shared scratch_ buffer to the sink, and decoder_thread drives it all from one
 * thread.
 */
#include "audio/decoder.hpp"

#include <opus.h>

#include <algorithm>

#include "lib/log.hpp"

namespace audio::decoder {

namespace {

// 20 ms at 48 kHz mono. It is also the size of scratch_, so no decode may ask for more samples.
constexpr int kMaxFrame = 960;
// With 100 decoded last, 101 is expected, so 90 to 100 are 1 to 11 behind and count as late.
constexpr std::uint32_t kLateWindow = 11;
// With 101 expected, 102 to 121 (1 to 20 ahead) wait in the reorder buffer and 122 restarts the
// stream.
constexpr std::uint32_t kJumpAhead = 21;
constexpr std::size_t kForceRecovery = 4;

spdlog::logger& decoder_log() {
    return logger("audio::decoder");
}

// The duration of a packet in 48 kHz samples, or 0 when it cannot be told or is too long
// for the decode buffer.
int packet_duration(const VoicePacket& packet) {
    if (packet.data.empty()) {
        return 0;
    }
    int samples = opus_packet_get_nb_samples(packet.data.data(),
                                             static_cast<opus_int32>(packet.data.size()), 48000);
    // A 40 ms packet has 1920 samples and so gives 0; recover_gap then uses another duration.
    return samples > 0 && samples <= kMaxFrame ? samples : 0;
}

// The duration of the last packet the decoder decoded, or 0 before the first.
int last_duration(OpusDecoder* decoder) {
    opus_int32 samples = 0;
    if (opus_decoder_ctl(decoder, OPUS_GET_LAST_PACKET_DURATION(&samples)) != OPUS_OK) {
        return 0;
    }
    return samples > 0 && samples <= kMaxFrame ? samples : 0;
}

}  // namespace

void VoiceDecoder::OpusDecoderDeleter::operator()(OpusDecoder* decoder) const {
    opus_decoder_destroy(decoder);
}

// The sink runs inside handle_packet and sweep. It must not call drop_peer, which would destroy
// the peer state those methods are still using.
VoiceDecoder::VoiceDecoder(std::function<void(DecodedFrame&&)> sink,
                           std::shared_ptr<AudioStats> stats)
    : sink_(std::move(sink)), stats_(std::move(stats)), scratch_(kMaxFrame) {}

VoiceDecoder::~VoiceDecoder() = default;

VoiceDecoder::DecoderHandle VoiceDecoder::create_decoder(int& error) {
    error = OPUS_OK;
    return DecoderHandle(opus_decoder_create(48000, 1, &error));
}

std::size_t VoiceDecoder::buffered(std::uint64_t peer) const {
    auto found = peers_.find(peer);
    return found == peers_.end() ? 0 : found->second.reorder.size();
}

// Packets waiting in the peer's reorder buffer go too. A later packet from the same peer starts
// over with a new decoder and position.
void VoiceDecoder::drop_peer(std::uint64_t peer) {
    peers_.erase(peer);
}

void VoiceDecoder::handle_packet(VoicePacket&& packet, Clock::time_point arrival) {
    auto found = peers_.find(packet.peer);
    if (found == peers_.end()) {
        int error = OPUS_OK;
        DecoderHandle decoder = create_decoder(error);
        // Nothing is stored on failure, so the peer's next packet tries again.
        if (!decoder || error != OPUS_OK) {
            decoder_log().error("Failed to create Opus decoder: {}",
                                fmt::format("{}: {}", "opus_decoder_create", opus_strerror(error)));
            return;
        }
        decoder_log().info("Adding decoder for peer {}", packet.peer);
        found = peers_.emplace(packet.peer, PeerDecoder{{}, std::move(decoder), 0, false}).first;
    }
    PeerDecoder& peer = found->second;
    // The first packet sets the position whatever its number, so a stream may be joined midway.
    if (!peer.started) {
        peer.started = true;
        peer.last = packet.seq;
        decode_packet(peer, packet, arrival);
        return;
    }
    // Unsigned arithmetic keeps the distances right when numbers wrap: after 4294967295 the
    // expected number is 0, and packet 2 is 2 ahead.
    std::uint32_t expected = peer.last + 1;
    std::uint32_t ahead = packet.seq - expected;
    std::uint32_t behind = expected - packet.seq;
    // This must precede the jump test, because a packet 1 behind is also 4294967295 ahead.
    if (behind >= 1 && behind <= kLateWindow) {
        stats_->packets_late.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (ahead == 0) {
        peer.last = packet.seq;
        decode_packet(peer, packet, arrival);
        drain(peer);
        return;
    }
    if (ahead >= kJumpAhead) {
        decoder_log().warn("Peer {} seq jumped by {} — resetting decoder", packet.peer, ahead);
        int error = OPUS_OK;
        DecoderHandle fresh = create_decoder(error);
        // If no new decoder can be made, the old one carries on from the new position.
        if (fresh && error == OPUS_OK) {
            peer.decoder = std::move(fresh);
        } else {
            decoder_log().error("Failed to reset decoder for peer {}: {}", packet.peer,
                                fmt::format("{}: {}", "opus_decoder_create", opus_strerror(error)));
        }
        // Left in place, packets from the old numbering would be measured against the new
        // position. They are not added to packets_lost.
        peer.reorder.clear();
        peer.last = packet.seq;
        decode_packet(peer, packet, arrival);
        return;
    }
    bool duplicate = std::any_of(peer.reorder.begin(), peer.reorder.end(),
                                 [&](const Buffered& b) { return b.packet.seq == packet.seq; });
    // A second copy would stay behind once the first was decoded, and recover_gap would then see a
    // gap of 4294967295 packets.
    if (!duplicate) {
        peer.reorder.push_back({std::move(packet), arrival});
    }
    // Leaves at most three packets waiting, so a lost packet cannot hold up its successors for
    // long while packets keep arriving.
    while (peer.reorder.size() >= kForceRecovery) {
        recover_gap(peer, found->first);
        drain(peer);
    }
}

// Ends the wait for missing packets when too few arrive to force a recovery. Each recovery takes
// the nearest packet, not necessarily the oldest, so it repeats until no overdue packet is left.
void VoiceDecoder::sweep(Clock::time_point now) {
    for (auto& entry : peers_) {
        PeerDecoder& peer = entry.second;
        auto waited_too_long = [&] {
            return std::any_of(peer.reorder.begin(), peer.reorder.end(),
                               [&](const Buffered& b) { return now - b.arrival > kReorderWait; });
        };
        while (!peer.reorder.empty() && waited_too_long()) {
            recover_gap(peer, entry.first);
            drain(peer);
        }
    }
}

// With 101 decoded last and 102, 103 and 105 waiting, this decodes 102 and 103 and leaves 105 for
// its missing predecessor.
void VoiceDecoder::drain(PeerDecoder& peer) {
    for (;;) {
        auto next = std::find_if(peer.reorder.begin(), peer.reorder.end(),
                                 [&](const Buffered& b) { return b.packet.seq == peer.last + 1; });
        if (next == peer.reorder.end()) {
            return;
        }
        // Moved out first, because erasing destroys the element.
        Buffered taken = std::move(*next);
        peer.reorder.erase(next);
        peer.last = taken.packet.seq;
        decode_packet(peer, taken.packet, taken.arrival);
    }
}

// A null payload makes libopus extrapolate from its decoder state. The result lands in scratch_,
// so `samples` must not exceed kMaxFrame; a negative return is an Opus error code.
int VoiceDecoder::conceal(PeerDecoder& peer, int samples) {
    return opus_decode_float(peer.decoder.get(), nullptr, 0, scratch_.data(), samples, 0);
}

void VoiceDecoder::send(std::uint64_t peer, int samples, std::uint32_t seq, std::uint32_t timestamp,
                        Clock::time_point received_at, bool concealed) {
    DecodedFrame frame;
    // Copied because the next decode overwrites scratch_.
    frame.pcm.assign(scratch_.begin(), scratch_.begin() + samples);
    frame.received_at = received_at;
    frame.peer = peer;
    frame.seq = seq;
    frame.timestamp = timestamp;
    frame.plc = concealed;
    sink_(std::move(frame));
}

// Sends one frame on success. On failure it sends a concealed frame under the same number and
// timestamp, or nothing if concealment fails as well. Callers have already advanced peer.last, so
// a bad packet is not waited for again.
void VoiceDecoder::decode_packet(PeerDecoder& peer, const VoicePacket& packet,
                                 Clock::time_point arrival) {
    auto started = Clock::now();
    // An empty payload would make libopus conceal 20 ms instead of decoding anything.
    int samples = packet.data.empty()
                      ? OPUS_INVALID_PACKET
                      : opus_decode_float(peer.decoder.get(), packet.data.data(),
                                          static_cast<opus_int32>(packet.data.size()),
                                          scratch_.data(), kMaxFrame, 0);
    if (samples > 0) {
        auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
        stats_->decode_us.store(static_cast<std::uint64_t>(took.count()),
                                std::memory_order_relaxed);
        stats_->packets_received.fetch_add(1, std::memory_order_relaxed);
        stats_->bytes_received.fetch_add(packet.data.size(), std::memory_order_relaxed);
        send(packet.peer, samples, packet.seq, packet.timestamp, arrival, false);
        return;
    }
    decoder_log().error("Decode error for peer {}: {}", packet.peer,
                        fmt::format("{}: {}", "opus_decode_float", opus_strerror(samples)));
    stats_->decode_errors.fetch_add(1, std::memory_order_relaxed);
    // A packet that failed to decode cannot be trusted to tell its own length.
    int duration = last_duration(peer.decoder.get());
    int concealed = conceal(peer, duration > 0 ? duration : static_cast<int>(kFrameSamples));
    if (concealed <= 0) {
        return;
    }
    stats_->plc_frames.fetch_add(1, std::memory_order_relaxed);
    send(packet.peer, concealed, packet.seq, packet.timestamp, arrival, true);
}

// Needs a non-empty buffer without the expected number, which drain ensures. With 100 decoded last
// and 104 nearest, the gap is 3: 101 and 102 are concealed, 103 is rebuilt from the redundancy in
// 104, then 104 itself is decoded.
void VoiceDecoder::recover_gap(PeerDecoder& peer, std::uint64_t id) {
    std::uint32_t expected = peer.last + 1;
    auto nearest = std::min_element(peer.reorder.begin(), peer.reorder.end(),
                                    [&](const Buffered& a, const Buffered& b) {
                                        // Compares distances from the expected number, so the
                                        // order holds across a wrap.
                                        return a.packet.seq - expected < b.packet.seq - expected;
                                    });
    Buffered found = std::move(*nearest);
    peer.reorder.erase(nearest);
    const VoicePacket& packet = found.packet;
    std::uint32_t gap = packet.seq - expected;
    stats_->packets_lost.fetch_add(gap, std::memory_order_relaxed);

    // Each missing packet is rebuilt at the found packet's own duration, so that a gap adds
    // exactly the audio it lost.
    int duration = packet_duration(packet);
    if (duration == 0) {
        duration = last_duration(peer.decoder.get());
    }
    if (duration == 0) {
        duration = static_cast<int>(kFrameSamples);
    }
    // Stops before the last missing number, which is handled below. A gap of 1 skips the loop.
    for (std::uint32_t missing = expected; missing != packet.seq - 1; ++missing) {
        int samples = conceal(peer, duration);
        if (samples <= 0) {
            decoder_log().warn("PLC decode failed for peer {}: {}", id,
                               fmt::format("{}: {}", "opus_decode_float", opus_strerror(samples)));
            continue;
        }
        stats_->plc_frames.fetch_add(1, std::memory_order_relaxed);
        std::uint32_t back = packet.seq - missing;
        // Timestamps count back from the found packet: at 960 samples each, a packet 3 back gets
        // its timestamp minus 2880.
        send(id, samples, missing, packet.timestamp - back * static_cast<std::uint32_t>(duration),
             found.arrival, true);
    }

    // The final 1 asks for the previous frame's error correction data. This must run before the
    // packet's normal decode, since both advance the same decoder state.
    int samples = packet.data.empty()
                      ? OPUS_INVALID_PACKET
                      : opus_decode_float(peer.decoder.get(), packet.data.data(),
                                          static_cast<opus_int32>(packet.data.size()),
                                          scratch_.data(), duration, 1);
    if (samples > 0) {
        stats_->fec_frames.fetch_add(1, std::memory_order_relaxed);
    } else {
        samples = conceal(peer, duration);
        if (samples > 0) {
            stats_->plc_frames.fetch_add(1, std::memory_order_relaxed);
        }
    }
    if (samples > 0) {
        send(id, samples, packet.seq - 1, packet.timestamp - static_cast<std::uint32_t>(duration),
             found.arrival, true);
    }

    peer.last = packet.seq;
    decode_packet(peer, packet, found.arrival);
}

// Ends on the stop flag or a disconnected channel; packets still waiting for reordering are then
// discarded.
void decoder_thread(PacketReceiver incoming, DecodedFrameSender decoded,
                    std::shared_ptr<AudioStats> stats, SharedFlag stop,
                    std::shared_ptr<RemovedPeers> removed) {
    decoder_log().info("Decoder thread started");
    // The result of try_send is ignored, so a frame the channel does not accept is lost rather
    // than retried.
    VoiceDecoder decoder([&decoded](DecodedFrame&& frame) { decoded.try_send(std::move(frame)); },
                         std::move(stats));
    while (!stop->load(std::memory_order_relaxed)) {
        // The 10 ms limit lets sweep, removals and the stop flag be handled even when no packets
        // arrive.
        auto received = incoming.recv_until(Clock::now() + std::chrono::milliseconds(10));
        if (received.status == platform::RecvStatus::Disconnected) {
            break;
        }
        if (received.ok()) {
            auto arrival = Clock::now();
            // handle_packet would create a decoder for an unknown peer, so a removed peer's packet
            // is discarded here.
            if (removed->take(received->peer)) {
                decoder.drop_peer(received->peer);
            } else {
                decoder.handle_packet(std::move(*received), arrival);
            }
        }
        decoder.sweep(Clock::now());
        for (std::uint64_t peer : removed->take_all()) {
            decoder.drop_peer(peer);
        }
    }
    decoder_log().info("Decoder thread stopped");
}

}  // namespace audio::decoder
