/*
 * Turns numbered stream packets into frames of interleaved PCM. The sequence tracker classes each
 * packet, and handle() then drops it, fills the gap before it, or replaces the decoder before
 * decoding. Every decode writes to the same scratch buffer, which is copied into a frame before it
 * is emitted. stream_decoder_thread runs this between two channels.
 */
#include "audio/stream/decoder.hpp"

#include <utility>

#include "lib/log.hpp"
#include "stream/opus_codec.hpp"

namespace audio::stream {

namespace {
constexpr const char* kTarget = "audio::stream::decoder";
}

platform::Result<StreamSoundDecoder> StreamSoundDecoder::create() {
    auto decoder = OpusStereoDecoder::create();
    if (!decoder) {
        return decoder.error();
    }
    return StreamSoundDecoder(std::make_unique<OpusStereoDecoder>(std::move(decoder).value()));
}

// The buffer's full size is passed to each decode, so it limits a packet's output and sets the
// length of a concealed frame.
StreamSoundDecoder::StreamSoundDecoder(std::unique_ptr<OpusStereoDecoder> decoder)
    : decoder_(std::move(decoder)), pcm_(kStreamFrameSamples, 0.0f) {}

StreamSoundDecoder::StreamSoundDecoder(StreamSoundDecoder&&) noexcept = default;
StreamSoundDecoder& StreamSoundDecoder::operator=(StreamSoundDecoder&&) noexcept = default;
StreamSoundDecoder::~StreamSoundDecoder() = default;

void StreamSoundDecoder::handle(const StreamPacket& packet, const Emit& emit) {
    const SequenceDecision decision = sequence_.classify(packet.seq);
    switch (decision.action) {
        case SequenceAction::Discard:
            return;
        case SequenceAction::Conceal:
            // Filler goes out ahead of the packet that revealed the gap: a distance of 2 emits two
            // concealed frames, then the decoded one.
            conceal_gap(decision.distance, emit);
            break;
        case SequenceAction::Reset:
            reset_decoder(decision.distance);
            break;
        case SequenceAction::Decode:
            break;
    }
    decode(packet, emit);
    // Runs even if decoding failed; only discarded packets skip it.
    sequence_.decoded(packet.seq);
}

void StreamSoundDecoder::conceal_gap(std::uint32_t missing, const Emit& emit) {
    for (std::uint32_t i = 0; i < missing; ++i) {
        // An empty packet asks Opus to conceal a lost frame from its own state.
        auto n = decoder_->decode({}, pcm_);
        if (!n) {
            logger(kTarget).warn("Stream PLC decode failed: {}", n.error().message);
            continue;
        }
        // The count is per channel, so 960 means 1920 floats. These frames have no packet and
        // carry seq 0.
        emit(StreamFrame{{pcm_.begin(), pcm_.begin() + 2 * *n}, 0});
    }
}

void StreamSoundDecoder::reset_decoder(std::uint32_t jump) {
    logger(kTarget).warn("Stream audio seq jumped by {} — resetting decoder", jump);
    auto fresh = OpusStereoDecoder::create();
    if (!fresh) {
        logger(kTarget).error("Failed to reset stream decoder: {}", fresh.error().message);
        // The old decoder stays in use, and the packet is still decoded with it.
        return;
    }
    *decoder_ = std::move(fresh).value();
}

void StreamSoundDecoder::decode(const StreamPacket& packet, const Emit& emit) {
    auto n = decoder_->decode(packet.data, pcm_);
    if (n) {
        emit(StreamFrame{{pcm_.begin(), pcm_.begin() + 2 * *n}, packet.seq});
        return;
    }
    logger(kTarget).error("Stream audio decode error seq {}: {}", packet.seq, n.error().message);
    // Conceals the bad packet under its own seq to keep the timing; if this fails too, nothing is
    // emitted.
    auto concealed = decoder_->decode({}, pcm_);
    if (concealed) {
        emit(StreamFrame{{pcm_.begin(), pcm_.begin() + 2 * *concealed}, packet.seq});
    }
}

void stream_decoder_thread(StreamDecoderContext context) {
    auto decoder = StreamSoundDecoder::create();
    if (!decoder) {
        logger(kTarget).error("Failed to create stream Opus decoder: {}", decoder.error().message);
        return;
    }
    logger(kTarget).info("🔊🎬 Stream decoder thread started");
    const auto send = [&context](StreamFrame frame) {
        // A playback that has gone away leaves the frame with nobody to hear it.
        (void)context.frames.send(std::move(frame));
    };
    while (auto packet = context.packets.recv()) {
        // Checked only once a packet has arrived, and that packet is dropped. The loop also ends
        // when recv() yields nothing.
        if (context.stop->load()) {
            break;
        }
        decoder->handle(*packet, send);
    }
    logger(kTarget).info("🔊🎬 Stream decoder thread stopped");
}

}  // namespace audio::stream
