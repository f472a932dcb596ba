/*
 * Captures what the default output device plays and offers it as packets. The device callback
 * pushes samples into a ring, a worker thread holds the ring's other end and a packet sender, and
 * take_packets() drains the receiver. Starting and stopping work on one SystemAudioCapture, whose
 * running_ flag turns a second start into a no-op. Stopping ends both the stream and the worker.
 */
#include "audio/stream/input.hpp"

#include <string>
#include <system_error>
#include <utility>

#include "audio/ring.hpp"
#include "audio/ring_callbacks.hpp"
#include "lib/log.hpp"
#include "stream/system_audio_worker.hpp"

namespace audio::stream {

namespace {

constexpr const char* kTarget = "audio::stream::input";
constexpr const char* kLoopbackTarget = "audio::stream::input::wasapi_loopback";
constexpr std::size_t kPacketChannelCapacity = 8;

// The sender dies on return, leaving an empty, closed channel. It gives packets_ something valid
// to drain before the first start.
platform::Receiver<SystemAudioPacket> disconnected_receiver() {
    auto [sender, receiver] = platform::bounded<SystemAudioPacket>(1);
    return std::move(receiver);
}

std::string name_or(const platform::audio::Device& device, const char* fallback) {
    auto name = device.name();
    return name ? *name : fallback;
}

// Opens and starts the loopback of the default output device into `ring`.
platform::Result<LoopbackStream> open_loopback(platform::audio::Host& host, RingProducer ring,
                                               const std::shared_ptr<AudioStats>& stats,
                                               std::string& device_name) {
    auto loopback = default_loopback_device(host);
    if (!loopback) {
        return loopback.error();
    }
    auto& [device, config] = *loopback;
    logger(kLoopbackTarget)
        .info("🔊🎤 System audio capture: {} @ {}Hz, {}ch, {}", name_or(*device, "Unknown"),
              config.sample_rate, config.channels, platform::audio::format_name(config.format));
    device_name = name_or(*device, "Unknown WASAPI device");

    // Runs long after this function has returned, so it holds its own share of stats. Stream
    // errors land in the same counter as a full ring.
    auto on_error = [stats](const platform::audio::StreamError& error) {
        logger(kLoopbackTarget).error("System audio capture error: {}", error.message);
        stats->input_overruns.fetch_add(1, std::memory_order_relaxed);
    };
    auto stream = start_loopback_stream(*loopback, std::move(ring), stats, std::move(on_error));
    if (!stream) {
        return stream.error();
    }
    logger(kLoopbackTarget).info("🔊🎤 System audio capture started");
    // The device is moved out only now, because building the stream above still needed it.
    return LoopbackStream{std::move(device), config, stats, std::move(*stream)};
}

}  // namespace

// Asks for the output configuration, since loopback records in the format the device plays.
platform::Result<LoopbackDevice> default_loopback_device(platform::audio::Host& host) {
    auto device = host.default_output_device();
    if (!device) {
        return platform::fail("No default output device for loopback capture");
    }
    auto config = device->default_output_config();
    if (!config) {
        return platform::fail("Failed to get output config for loopback: " +
                              config.error().message);
    }
    return LoopbackDevice{std::move(device), *config};
}

// Opens an input stream on an output device, which is what makes this loopback and not a
// microphone. The ring's producer moves into the callback, so on failure it is destroyed and the
// caller must make a new ring.
platform::Result<std::unique_ptr<platform::audio::Stream>> start_loopback_stream(
    const LoopbackDevice& loopback, RingProducer ring, std::shared_ptr<AudioStats> stats,
    platform::audio::ErrorCallback on_error) {
    const platform::audio::DeviceConfig& config = loopback.config;
    // Built first, so an unsupported format is reported before any stream is opened.
    auto callback = make_loopback_callback(
        config.format, LoopbackCallbackState{std::move(ring), config.channels, std::move(stats)});
    if (!callback) {
        return platform::fail(std::string("Unsupported sample format: ") +
                              std::string(platform::audio::format_name(config.format)));
    }
    auto stream = loopback.device->build_input_stream(platform::audio::stream_config_of(config),
                                                      std::move(*callback), std::move(on_error));
    if (!stream) {
        return stream.error();
    }
    // A stream that cannot play is destroyed on return, together with its callback.
    if (auto played = (*stream)->play(); !played) {
        return played.error();
    }
    return std::move(stream).value();
}

SystemAudioCapture::SystemAudioCapture(std::shared_ptr<AudioStats> stats,
                                       std::shared_ptr<platform::audio::Host> host)
    : host_(std::move(host)), packets_(disconnected_receiver()), stats_(std::move(stats)) {}

// Joins the worker and closes the stream before the members they use are destroyed.
SystemAudioCapture::~SystemAudioCapture() {
    stop_system_capture(*this);
}

std::vector<SystemAudioPacket> SystemAudioCapture::take_packets() {
    return packets_.drain();
}

// Members are assigned only once the steps that can fail have succeeded, so after an error the
// capture still counts as stopped and can be started again.
platform::Result<void> start_system_capture(SystemAudioCapture& capture) {
    if (capture.running_) {
        return {};
    }
    // The producer goes to the device callback and the consumer to the worker, one thread at each
    // end.
    auto [producer, consumer] = make_sample_ring(kLoopbackRingSamples);
    auto host = capture.host_ ? capture.host_ : platform::audio::default_host();
    std::string device_name;
    auto loopback = open_loopback(*host, std::move(producer), capture.stats_, device_name);
    if (!loopback) {
        return loopback.error();
    }
    // Copied now because loopback is moved into the capture before the last log line needs the
    // rate.
    const std::uint32_t rate = loopback->config.sample_rate;
    auto [sender, receiver] = platform::bounded<SystemAudioPacket>(kPacketChannelCapacity);
    try {
        capture.worker_ =
            std::jthread(system_audio_worker, std::move(sender), std::move(consumer), rate);
    } catch (const std::system_error& error) {
        // The stream is already running at this point; returning destroys the local loopback and
        // so closes it.
        return platform::fail(std::string("Failed to start system audio worker: ") + error.what());
    }
    // Replaces the receiver of an earlier run, and packets not yet taken from it are lost.
    capture.packets_ = std::move(receiver);
    capture.loopback_ = std::move(loopback).value();
    capture.running_ = true;
    logger(kTarget).info("🔊🎤 System audio capture ready: {} @ {}Hz", device_name, rate);
    return {};
}

// Asks the worker to stop, closes the stream so that no new samples arrive, and only then waits
// for the thread. Each step checks its member first, so calling this twice or before a start does
// no harm. The receiver stays, so packets already queued can still be taken.
void stop_system_capture(SystemAudioCapture& capture) {
    if (capture.worker_.joinable()) {
        capture.worker_.request_stop();
    }
    if (capture.loopback_) {
        capture.loopback_.reset();
        logger(kLoopbackTarget).info("🔊🎤 System audio capture stopped");
    }
    if (capture.worker_.joinable()) {
        capture.worker_.join();
    }
    capture.running_ = false;
    logger(kTarget).info("🔊🎤 System audio capture stopped");
}

}  // namespace audio::stream
