/*
 * Encodes mono voice frames into numbered Opus packets and tunes the encoder's loss protection to
 * measured packet loss. encoder_thread takes frames from one channel, skips them while muted,
 * passes the rest to VoiceEncoder::encode and offers the packets to a second channel. Sequence
 * numbers count packets produced while timestamps count samples encoded, so silence moves only the
 * timestamp. The AudioStats object is shared: encode reports into it, and adapt_to_loss reads back
 * its receive and loss counters.
 */
#include "audio/encoder.hpp"

#include <opus.h>

#include <chrono>
#include <system_error>

#include "lib/log.hpp"

namespace audio {

namespace {

constexpr const char* kTarget = "audio::encoder";

std::string opus_failure(const char* function, int code) {
    return fmt::format("{}: {}", function, opus_strerror(code));
}

}  // namespace

platform::Result<std::unique_ptr<VoiceEncoder>> VoiceEncoder::create(
    std::shared_ptr<AudioStats> stats) {
    int error = OPUS_OK;
    OpusEncoder* opus = opus_encoder_create(kSampleRate, 1, OPUS_APPLICATION_VOIP, &error);
    if (error != OPUS_OK || opus == nullptr) {
        if (opus != nullptr) {
            opus_encoder_destroy(opus);
        }
        const std::string text = opus_failure("opus_encoder_create", error);
        logger(kTarget).error("Failed to create Opus encoder: {}", text);
        return platform::fail(text);
    }
    opus_encoder_ctl(opus, OPUS_SET_BITRATE(kBitrate));
    opus_encoder_ctl(opus, OPUS_SET_VBR(1));
    opus_encoder_ctl(opus, OPUS_SET_COMPLEXITY(kComplexity));
    opus_encoder_ctl(opus, OPUS_SET_BANDWIDTH(OPUS_BANDWIDTH_SUPERWIDEBAND));
    opus_encoder_ctl(opus, OPUS_SET_INBAND_FEC(1));
    // libopus adds in-band error correction only when it expects some loss, so this value matters
    // from the first packet.
    opus_encoder_ctl(opus, OPUS_SET_PACKET_LOSS_PERC(kInitialExpectedLoss));
    opus_encoder_ctl(opus, OPUS_SET_DTX(1));
    return std::unique_ptr<VoiceEncoder>(new VoiceEncoder(opus, std::move(stats)));
}

// Takes ownership of `opus`, which the destructor frees.
VoiceEncoder::VoiceEncoder(OpusEncoder* opus, std::shared_ptr<AudioStats> stats)
    : opus_(opus), stats_(std::move(stats)) {}

VoiceEncoder::~VoiceEncoder() {
    opus_encoder_destroy(opus_);
}

int VoiceEncoder::expected_loss() const {
    opus_int32 percent = 0;
    opus_encoder_ctl(opus_, OPUS_GET_PACKET_LOSS_PERC(&percent));
    return static_cast<int>(percent);
}

// Returns a packet only when there is something to send; a wrong frame size, an encode error and a
// silent frame all give none.
std::optional<VoicePacket> VoiceEncoder::encode(std::span<const float> frame) {
    if (frame.size() != kFrameSamples) {
        logger(kTarget).error("Encoder: expected {} samples, got {}", kFrameSamples, frame.size());
        return std::nullopt;
    }
    unsigned char buffer[kMaxPacket];
    const auto started = std::chrono::steady_clock::now();
    const opus_int32 n = opus_encode_float(opus_, frame.data(), static_cast<int>(frame.size()),
                                           buffer, static_cast<opus_int32>(kMaxPacket));
    const auto took = std::chrono::steady_clock::now() - started;
    if (n < 0) {
        logger(kTarget).error("Encode error: {}", opus_failure("opus_encode_float", n));
        stats_->encode_errors.fetch_add(1);
        count_frame();
        return std::nullopt;
    }
    stats_->encode_us.store(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
    // With DTX on, a result under 3 bytes means the frame need not be transmitted.
    stats_->dtx_active.store(n < 3);

    std::optional<VoicePacket> packet;
    if (n >= 3) {
        const auto size = static_cast<std::uint64_t>(n);
        packet = VoicePacket{{buffer, buffer + n}, 0, seq_, timestamp_};
        stats_->packets_sent.fetch_add(1);
        stats_->bytes_sent.fetch_add(size);
        stats_->last_packet_bytes.store(size);
        const float old = stats_->avg_packet_bytes.load();
        // Moving average seeded by the first packet: an average of 60 and a packet of 80 bytes
        // give 62. The separate load and store rely on a single writer.
        stats_->avg_packet_bytes.store(old < 0.01f ? static_cast<float>(n)
                                                   : 0.9f * old + 0.1f * static_cast<float>(n));
        ++seq_;
    }
    // Advances for unsent silent frames too, so the receiver can tell a pause from lost packets:
    // the timestamp skips but seq does not.
    timestamp_ += static_cast<std::uint32_t>(kFrameSamples);
    count_frame();
    return packet;
}

void VoiceEncoder::count_frame() {
    if (++frames_since_adapt_ >= kAdaptEveryFrames) {
        adapt_to_loss();
        frames_since_adapt_ = 0;
    }
}

// Uses the loss seen on incoming packets as the estimate for outgoing ones. With 190 received and
// 13 lost since the last call, the share is 6.4 percent and the encoder is told 6, subject to the
// cap and the minimum packet count.
void VoiceEncoder::adapt_to_loss() {
    const std::uint64_t received = stats_->packets_received.load();
    const std::uint64_t lost = stats_->packets_lost.load();
    // A counter that went backwards gives 0 instead of a huge unsigned difference.
    const std::uint64_t received_delta = received > seen_received_ ? received - seen_received_ : 0;
    const std::uint64_t lost_delta = lost > seen_lost_ ? lost - seen_lost_ : 0;
    const std::uint64_t total = received_delta + lost_delta;
    if (total >= kMinAdaptPackets) {
        const float share = static_cast<float>(lost_delta) / static_cast<float>(total) * 100.0f;
        const int percent = std::min(static_cast<int>(share), kMaxExpectedLoss);
        opus_encoder_ctl(opus_, OPUS_SET_PACKET_LOSS_PERC(std::max(percent, 0)));
    }
    // Updated even when too few packets were seen, so each call judges only the latest interval.
    seen_received_ = received;
    seen_lost_ = lost;
}

void encoder_thread(FrameReceiver frames, PacketSender packets, std::shared_ptr<AudioStats> stats,
                    std::shared_ptr<const InputControls> controls) {
    auto created = VoiceEncoder::create(stats);
    if (!created) {
        return;
    }
    auto encoder = std::move(created).value();
    logger(kTarget).info("Encoder thread started");
    while (true) {
        auto frame = frames.recv();
        if (!frame) {
            break;
        }
        // A frame still queued when the user muted must not be heard after the mute.
        if (controls->muted.load(std::memory_order_relaxed)) {
            // Skipped before encoding, so neither seq nor timestamp advances during a mute.
            continue;
        }
        auto packet = encoder->encode(*frame);
        if (!packet) {
            continue;
        }
        VoiceDelays& delays = stats->delays;
        const auto made = SteadyClock::now();
        // `made` is taken after encoding, so this delay includes the encoding time as well as the
        // wait.
        delays.encode_wait_us.store(
            us_since(delays.frame_queued_ns.load(std::memory_order_relaxed), made),
            std::memory_order_relaxed);
        // Stored before the send, so that whoever takes the packet does not find an older stamp.
        delays.packet_queued_ns.store(steady_ns(made), std::memory_order_relaxed);
        // A packet dropped here has already used its sequence number, so the receiver sees a gap.
        if (packets.try_send(std::move(*packet)) == platform::SendStatus::Full) {
            stats->frames_dropped.fetch_add(1);
        }
    }
    logger(kTarget).info("Encoder thread stopped");
}

// Success means only that the thread started; if the encoder cannot be created, the thread logs it
// and ends. encoder_thread takes no stop token, so the frame channel must end before the returned
// jthread is destroyed, or its join keeps waiting.
platform::Result<std::jthread> start_encoder_thread(FrameReceiver frames, PacketSender packets,
                                                    std::shared_ptr<AudioStats> stats,
                                                    std::shared_ptr<const InputControls> controls) {
    try {
        return std::jthread(encoder_thread, std::move(frames), std::move(packets), std::move(stats),
                            std::move(controls));
    } catch (const std::system_error& error) {
        return platform::fail(fmt::format("Failed to start encoder thread: {}", error.what()));
    }
}

}  // namespace audio
