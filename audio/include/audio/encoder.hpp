#pragma once

// The voice encoder: Opus VOIP mono at 48 kHz in 10 ms frames, with discontinuous
// transmission, packet sequence and timestamps, and expected-loss adaptation to the loss
// measured on received voice.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <thread>

#include "audio/channels.hpp"
#include "audio/records.hpp"
#include "platform/result.hpp"

struct OpusEncoder;

namespace audio {

class VoiceEncoder {
  public:
    static constexpr std::size_t kMaxPacket = 256;
    static constexpr int kBitrate = 24000;
    static constexpr int kComplexity = 7;
    static constexpr int kInitialExpectedLoss = 5;
    static constexpr std::uint32_t kAdaptEveryFrames = 200;  // 2 s of audio
    static constexpr std::uint64_t kMinAdaptPackets = 51;
    static constexpr int kMaxExpectedLoss = 20;

    // Logs "Failed to create Opus encoder: ..." on failure.
    static platform::Result<std::unique_ptr<VoiceEncoder>> create(
        std::shared_ptr<AudioStats> stats);
    ~VoiceEncoder();
    VoiceEncoder(const VoiceEncoder&) = delete;
    VoiceEncoder& operator=(const VoiceEncoder&) = delete;

    // Encodes one frame and updates the statistics. Returns the packet when Opus produced
    // one of 3 bytes or more; a silence frame, an encode error or a frame of the wrong length
    // returns none. The caller queues the packet; the sequence number has already moved on.
    std::optional<VoicePacket> encode(std::span<const float> frame);

    std::uint32_t next_seq() const { return seq_; }
    std::uint32_t next_timestamp() const { return timestamp_; }
    int expected_loss() const;

  private:
    VoiceEncoder(OpusEncoder* opus, std::shared_ptr<AudioStats> stats);
    void count_frame();
    void adapt_to_loss();

    OpusEncoder* opus_;
    std::shared_ptr<AudioStats> stats_;
    std::uint32_t seq_ = 0;
    std::uint32_t timestamp_ = 0;
    std::uint32_t frames_since_adapt_ = 0;
    std::uint64_t seen_received_ = 0;
    std::uint64_t seen_lost_ = 0;
};

// The encoder thread's body: encodes every frame until the frame channel is closed, queueing
// packets with a try-send (a full channel drops the packet and counts it in frames_dropped).
// Frames taken while the capture is muted are dropped unencoded.
void encoder_thread(FrameReceiver frames, PacketSender packets, std::shared_ptr<AudioStats> stats,
                    std::shared_ptr<const InputControls> controls);

// Starts encoder_thread; a thread that cannot be created is an error.
platform::Result<std::jthread> start_encoder_thread(FrameReceiver frames, PacketSender packets,
                                                    std::shared_ptr<AudioStats> stats,
                                                    std::shared_ptr<const InputControls> controls);

}  // namespace audio
