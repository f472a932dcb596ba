/*
 * Opens and controls the playback chain of one stream: packets enter a bounded channel, a decoder
 * thread turns them into frames, and a StreamAudioOutput plays those. The chain is built from the
 * device end, so the output runs before the decoder thread that feeds it. Volume and mute are
 * atomics shared with the output, which lets the setters take effect without a message. Teardown
 * goes the other way, decoder first and output last.
 */
#include "audio/stream/output.hpp"

#include <atomic>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "audio/stream/decoder.hpp"
#include "lib/log.hpp"
#include "stream/output_gain.hpp"
#include "stream/stream_audio_output.hpp"

namespace audio::stream {

namespace {
constexpr const char* kTarget = "audio::stream::output";
constexpr const char* kDecoderTarget = "audio::stream::decoder";
constexpr std::size_t kPacketChannelCapacity = 16;

std::string name_or_unknown(const platform::audio::Device& device) {
    auto name = device.name();
    return name ? *name : "Unknown";
}
}  // namespace

struct StreamDecoder::Parts {
    explicit Parts(std::unique_ptr<StreamAudioOutput> output_, platform::Sender<StreamPacket> tx)
        : packets(std::move(tx)),
          output(std::move(output_)),
          volume(output->volume()),
          muted(output->muted()) {}

    // The stop flag and the closed packet channel both precede the join, because a join on a
    // thread that was never told to end could block forever. The thread is not joinable when its
    // creation threw.
    ~Parts() {
        stop->store(true);
        packets.reset();
        if (decoder.joinable()) {
            decoder.join();
        }
        logger(kDecoderTarget).info("🔊🎬 Stream decoder dropped");
        output.reset();
    }

    std::optional<platform::Sender<StreamPacket>> packets;
    // Must stay declared above volume and muted: members initialize in declaration order, and
    // those two read through this pointer.
    std::unique_ptr<StreamAudioOutput> output;
    SharedF32 volume;
    SharedFlag muted;
    SharedFlag stop = make_flag(false);
    std::thread decoder;
};

StreamDecoder::StreamDecoder(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
// Defaulted here, where Parts is complete, as unique_ptr needs the full type to delete it. A
// moved-from decoder has null parts_, so it may only be destroyed or assigned to.
StreamDecoder::StreamDecoder(StreamDecoder&&) noexcept = default;
StreamDecoder& StreamDecoder::operator=(StreamDecoder&&) noexcept = default;
StreamDecoder::~StreamDecoder() = default;

// Does not wait for room in the channel; the send status is dropped, so a caller is not told when
// a packet was not taken.
void StreamDecoder::push_packet(std::vector<std::uint8_t> data, std::uint32_t seq) {
    (void)parts_->packets->try_send(StreamPacket{std::move(data), seq});
}

void StreamDecoder::set_volume(float volume) {
    // Relaxed order is enough because no other data is published through this value. A request for
    // 3.0 is stored as 2.0, and volume() then reports 2.0.
    parts_->volume->store(clamp_stream_volume(volume), std::memory_order_relaxed);
}

void StreamDecoder::set_muted(bool muted) {
    parts_->muted->store(muted, std::memory_order_relaxed);
}

float StreamDecoder::volume() const {
    return parts_->volume->load(std::memory_order_relaxed);
}
bool StreamDecoder::muted() const {
    return parts_->muted->load(std::memory_order_relaxed);
}

platform::Result<StreamDecoder> open_stream_output(SharedF32 voice_level,
                                                   std::shared_ptr<platform::audio::Host> host) {
    if (!host) {
        host = platform::audio::default_host();
    }
    auto device = host->default_output_device();
    if (!device) {
        return platform::fail("No default output device available");
    }
    auto config = device->default_output_config();
    if (!config) {
        return platform::fail("Failed to get default output config: " + config.error().message);
    }
    logger(kTarget).info("Stream audio output: {} @ {}Hz, {}ch, {}", name_or_unknown(*device),
                         config->sample_rate, config->channels,
                         platform::audio::format_name(config->format));

    auto output =
        std::make_unique<StreamAudioOutput>(std::move(device), *config, std::move(voice_level));
    // On failure the local output is destroyed on return, which also stops a worker that start()
    // had already launched.
    if (auto started = output->start(); !started) {
        return started.error();
    }

    auto [packet_tx, packet_rx] = platform::bounded<StreamPacket>(kPacketChannelCapacity);
    // Taken before the next line moves output away and leaves the local pointer null.
    auto frames = output->frame_sender();
    auto parts = std::make_unique<StreamDecoder::Parts>(std::move(output), std::move(packet_tx));
    try {
        parts->decoder =
            std::thread(stream_decoder_thread,
                        StreamDecoderContext{std::move(packet_rx), std::move(frames), parts->stop});
    } catch (const std::system_error& error) {
        return platform::fail(std::string("Failed to start stream decoder thread: ") +
                              error.what());
    }
    return StreamDecoder(std::move(parts));
}

}  // namespace audio::stream
