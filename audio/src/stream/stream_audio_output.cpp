/*
 * Connects the playback worker to a device stream through a sample ring and a wake channel.
 * Construction creates both ends of each link, and start() hands one end to the worker thread and
 * the other to the device callback. Decoded frames reach the worker through a bounded channel
 * whose sender stays here to be given out. Because that sender lives on, the worker is ended by
 * its stop token and not by a closed channel.
 */
#include "stream/stream_audio_output.hpp"

#include <string>
#include <system_error>
#include <utility>

#include "audio/ring_callbacks.hpp"
#include "lib/log.hpp"
#include "stream/output_gain.hpp"
#include "stream/stream_audio_worker.hpp"

namespace audio::stream {

namespace {
constexpr const char* kTarget = "audio::stream::output";
constexpr std::size_t kFrameChannelCapacity = 16;

}  // namespace

StreamAudioOutput::FrameChannel StreamAudioOutput::make_frame_channel() {
    return platform::bounded<StreamFrame>(kFrameChannelCapacity);
}

// Delegates so that the sender and receiver of a single channel can initialize two separate
// members.
StreamAudioOutput::StreamAudioOutput(std::unique_ptr<platform::audio::Device> device,
                                     platform::audio::DeviceConfig config, SharedF32 voice_level)
    : StreamAudioOutput(std::move(device), config, std::move(voice_level), make_frame_channel()) {}

StreamAudioOutput::StreamAudioOutput(std::unique_ptr<platform::audio::Device> device,
                                     platform::audio::DeviceConfig config, SharedF32 voice_level,
                                     FrameChannel frames)
    : device_(std::move(device)),
      config_(config),
      frame_sender_(std::move(frames.first)),
      frame_receiver_(std::move(frames.second)),
      ring_capacity_(stream_ring_capacity(config.sample_rate)),
      voice_level_(std::move(voice_level)) {
    auto [wake_sender, wake_receiver] = make_wake_channel();
    wake_sender_.emplace(std::move(wake_sender));
    wake_receiver_.emplace(std::move(wake_receiver));
    auto [producer, consumer] = make_sample_ring(ring_capacity_);
    ring_producer_.emplace(std::move(producer));
    ring_consumer_.emplace(std::move(consumer));
}

// The stop request goes out first, so the worker is already winding down while the device stream
// is torn down, and the join then waits for its last tick. Without a launched worker, both checks
// skip it.
StreamAudioOutput::~StreamAudioOutput() {
    if (worker_.joinable()) {
        worker_.request_stop();
    }
    stream_.reset();
    if (worker_.joinable()) {
        worker_.join();
    }
    logger(kTarget).info("Stream audio output dropped");
}

// Works once per object, even after a failure: the ring, wake and receiver ends are moved out, and
// a second call would use empty optionals.
platform::Result<void> StreamAudioOutput::start() {
    try {
        // The worker starts before the stream exists, so the ring has a running producer by the
        // first callback. Muted, volume and voice level are passed as copies of the shared
        // handles, leaving this object its own.
        worker_ = std::jthread(
            stream_audio_worker,
            StreamAudioWorkerContext{std::move(*frame_receiver_), std::move(*wake_receiver_),
                                     muted_, volume_, std::move(*ring_producer_), voice_level_,
                                     ring_capacity_, config_.sample_rate});
    } catch (const std::system_error& error) {
        return platform::fail(std::string("Failed to start stream audio worker: ") + error.what());
    }
    // A moved-from optional still counts as filled, so the reset marks these ends as gone.
    frame_receiver_.reset();
    wake_receiver_.reset();
    ring_producer_.reset();

    auto callback = make_stream_output_callback(
        config_.format, StreamOutputCallbackState{std::move(*ring_consumer_), config_.channels,
                                                  std::move(*wake_sender_)});
    ring_consumer_.reset();
    wake_sender_.reset();
    if (!callback) {
        return platform::fail(std::string("Unsupported format: ") +
                              std::string(platform::audio::format_name(config_.format)));
    }
    // Captures nothing, so it does not depend on this object's lifetime.
    auto on_error = [](const platform::audio::StreamError& error) {
        logger(kTarget).error("Stream audio output error: {}", error.message);
    };
    auto stream = device_->build_output_stream(platform::audio::stream_config_of(config_),
                                               std::move(*callback), std::move(on_error));
    if (!stream) {
        return stream.error();
    }
    // A stream that fails to play is dropped with the local variable, while the worker runs on
    // until the destructor stops it.
    if (auto played = (*stream)->play(); !played) {
        return played.error();
    }
    stream_ = std::move(*stream);
    logger(kTarget).info("🔊🎬 Stream audio output started");
    return {};
}

}  // namespace audio::stream
