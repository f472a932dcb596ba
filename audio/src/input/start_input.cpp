/*
 * Opens a microphone and sets up the path from its device callback to the voice frame queue. The
 * callback owns the producer end of a sample ring and a wake sender; a worker thread owns the
 * consumer end, the converter and the processor chain. start_input builds the worker before the
 * stream, so the ring has a reader when samples start to arrive. The returned InputCapture owns
 * both, and destroying it ends them.
 */
#include <algorithm>
#include <system_error>

#include "audio/input/capture.hpp"
#include "audio/ring_callbacks.hpp"
#include "input/worker.hpp"
#include "lib/log.hpp"

namespace audio::input {

namespace pa = platform::audio;

namespace {

constexpr const char* kTarget = "audio::input";

platform::Result<std::unique_ptr<pa::Device>> choose_device(
    pa::Host& host, const std::optional<std::string>& name) {
    if (!name) {
        auto device = host.default_input_device();
        if (!device) {
            return platform::fail("No default input device available");
        }
        return device;
    }
    auto devices = host.input_devices();
    if (!devices) {
        return devices.error();
    }
    for (auto& device : devices.value()) {
        auto device_name = device->name();
        // A device whose name cannot be read is passed over; among devices with the same name the
        // first one wins.
        if (device_name && device_name.value() == *name) {
            return std::move(device);
        }
    }
    return platform::fail(fmt::format("Input device '{}' not found", *name));
}

std::size_t ring_capacity(std::uint32_t rate) {
    // A fifth of a second of samples, but at least 9600: 96000 Hz gives 19200, while 44100 Hz
    // gives 8820 and is raised to 9600.
    return std::max<std::size_t>(rate / 5, 9600);
}

}  // namespace

InputCapture::~InputCapture() {
    // Requested before the stream goes, so the worker can already leave its loop while the stream
    // closes; its waits are timed, so the join below does not depend on another wake.
    worker_.request_stop();
    stream_.reset();  // no callback runs after this
    if (worker_.joinable()) {
        worker_.join();
    }
}

platform::Result<std::unique_ptr<InputCapture>> start_input(InputSetup setup) {
    auto host = setup.host ? setup.host : pa::default_host();
    auto chosen = choose_device(*host, setup.device_name);
    if (!chosen) {
        return chosen.error();
    }
    std::unique_ptr<InputCapture> capture(new InputCapture());
    capture->device_ = std::move(chosen).value();
    auto config = capture->device_->default_input_config();
    if (!config) {
        return platform::fail(
            fmt::format("Failed to get default input config: {}", config.error().message));
    }
    capture->config_ = config.value();
    auto name = capture->device_->name();
    capture->device_name_ = name ? name.value() : "Unknown";
    const auto& cfg = capture->config_;
    logger(kTarget).info("🎤 Input device: {} @ {}Hz, {}ch, {}", capture->device_name_,
                         cfg.sample_rate, cfg.channels, pa::format_name(cfg.format));

    auto [producer, consumer] = make_sample_ring(ring_capacity(cfg.sample_rate));
    auto [wake_sender, wake_receiver] = make_wake_channel();
    capture->controls_ = setup.controls;
    capture->stats_ = setup.stats;
    // Each capture gets its own flag, so the owner must fetch it again after a restart.
    capture->speaking_ = make_flag(false);

    // A converter that cannot be made fails the start rather than leaving a silent capture.
    auto converter = InputConverter::create(cfg.sample_rate);
    if (!converter) {
        return platform::fail(
            fmt::format("Failed to create input resampler: {}", converter.error().message));
    }
    auto chain = processor::build_voice_input_chain(*setup.controls, capture->speaking_,
                                                    std::move(setup.chain_parts));
    WorkerState state{std::move(setup.frames),  std::move(setup.decoded_frames),
                      std::move(wake_receiver), std::move(chain),
                      setup.controls,           capture->speaking_,
                      std::move(consumer),      setup.stats,
                      cfg.sample_rate,          std::move(converter).value()};
    try {
        // std::jthread passes its own stop token as the first argument, which is what request_stop
        // in the destructor acts on.
        capture->worker_ = std::jthread(input_worker, std::move(state));
    } catch (const std::system_error& error) {
        return platform::fail(fmt::format("Failed to start input worker: {}", error.what()));
    }

    auto callback = make_microphone_callback(
        cfg.format,
        MicrophoneCallbackState{std::move(producer), cfg.channels, std::move(wake_sender),
                                setup.stats, setup.controls, capture->raw_level_});
    // The worker is already running here; returning an error destroys capture, whose destructor
    // stops and joins it.
    if (!callback) {
        return platform::fail(
            fmt::format("Unsupported sample format: {}", pa::format_name(cfg.format)));
    }
    auto stats = setup.stats;
    auto failed = setup.stream_failed;
    auto stream = capture->device_->build_input_stream(
        pa::stream_config_of(cfg), std::move(*callback),
        [stats, failed](const pa::StreamError& error) {
            logger(kTarget).error("Input stream error: {}", error.message);
            stats->input_overruns.fetch_add(1);
            if (failed) {
                failed->store(true);
            }
        });
    if (!stream) {
        return stream.error();
    }
    // On failure the local stream is destroyed before capture, because it was declared later, so
    // the callback goes before the worker is joined.
    if (auto played = stream.value()->play(); !played) {
        return played.error();
    }
    capture->stream_ = std::move(stream).value();
    return capture;
}

}  // namespace audio::input
