#pragma once

// The stream sound decoder: turns a watched sharer's Opus packets back into 20 ms frames of
// 48 kHz stereo, following their sequence numbers (late and duplicate packets dropped, short
// gaps concealed, a fresh decoder after a long jump).

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "audio/stream/packets.hpp"
#include "audio/stream/sequence.hpp"
#include "platform/channel.hpp"
#include "platform/result.hpp"

namespace audio::stream {

class OpusStereoDecoder;

// The decoding of one stream, without its thread.
class StreamSoundDecoder {
  public:
    using Emit = std::function<void(StreamFrame)>;

    static platform::Result<StreamSoundDecoder> create();
    StreamSoundDecoder(StreamSoundDecoder&&) noexcept;
    StreamSoundDecoder& operator=(StreamSoundDecoder&&) noexcept;
    ~StreamSoundDecoder();

    // Handles one packet and hands every frame it yields to `emit`, in order.
    void handle(const StreamPacket& packet, const Emit& emit);

    const SequenceTracker& sequence() const { return sequence_; }

  private:
    explicit StreamSoundDecoder(std::unique_ptr<OpusStereoDecoder> decoder);
    void conceal_gap(std::uint32_t missing, const Emit& emit);
    void decode(const StreamPacket& packet, const Emit& emit);
    void reset_decoder(std::uint32_t jump);

    std::unique_ptr<OpusStereoDecoder> decoder_;
    std::vector<float> pcm_;
    SequenceTracker sequence_;
};

struct StreamDecoderContext {
    platform::Receiver<StreamPacket> packets;
    platform::Sender<StreamFrame> frames;
    std::shared_ptr<std::atomic<bool>> stop;
};

// The thread body: ends when the packet channel is disconnected or when a packet arrives after
// the stop flag was set.
void stream_decoder_thread(StreamDecoderContext context);

}  // namespace audio::stream
