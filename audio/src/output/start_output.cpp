/*
 * Starts playback on an output device and ties its parts together. The worker thread mixes into a
 * sample ring, the device callback reads from that ring and holds the sending end of the worker's
 * wake channel, and the caller steers volume and deafening through shared controls. The returned
 * object owns the thread, stream and device, and ends them when destroyed. A failure at any step
 * comes back as an error, with whatever was already started taken down on the way out.
 */
#include <fmt/format.h>

#include <system_error>

#include "audio/output/playback.hpp"
#include "audio/output/worker.hpp"
#include "audio/ring_callbacks.hpp"
#include "lib/log.hpp"

namespace audio::output {

namespace {

using platform::fail;
using platform::Result;
using platform::audio::Device;
using platform::audio::Host;

Result<std::unique_ptr<Device>> choose_device(Host& host, const std::optional<std::string>& name) {
    if (!name) {
        auto device = host.default_output_device();
        if (!device) {
            // The host names no default both when it has no output and when it cannot be
            // reached at all; only the listing says which, and then what the user can do.
            if (auto devices = host.output_devices(); !devices) {
                return fail(
                    fmt::format("No default output device available: {}", devices.error().message));
            }
            return fail("No default output device available");
        }
        return device;
    }
    auto devices = host.output_devices();
    if (!devices) {
        return devices.error();
    }
    // A device whose name cannot be read is passed over, and the first of several equal names
    // wins. The match is moved out of the list, which destroys the others on return.
    for (auto& device : *devices) {
        auto device_name = device->name();
        if (device_name && *device_name == *name) {
            return std::move(device);
        }
    }
    return fail(fmt::format("Output device '{}' not found", *name));
}

}  // namespace

// Builds a playback step by step; a friend of OutputPlayback.
struct PlaybackStarter {
    static Result<std::unique_ptr<OutputPlayback>> start(OutputRequest request,
                                                         OutputControls& controls);
};

// Room for 200 ms at the device rate, but at least 9600 samples: 44100 Hz would give 8820 and gets
// 9600, while 96000 Hz gets 19200.
std::uint64_t output_ring_capacity(std::uint32_t sample_rate) {
    return std::max<std::uint64_t>(sample_rate / 5, 9600);
}

// The flag is raised before the join because the worker leaves its loop only when it sees it. The
// stream goes before the worker, so the callback is gone while the ring's producer still exists. A
// playback whose thread never started has nothing to join.
OutputPlayback::~OutputPlayback() {
    stop_->store(true);
    stream_.reset();
    if (worker_.joinable()) {
        worker_.join();
    }
}

// The worker uses the request's decoded, volumes and stats without a null check, so callers must
// set all three; sounds, host, device_name and stream_failed may be left out.
Result<std::unique_ptr<OutputPlayback>> PlaybackStarter::start(OutputRequest request,
                                                               OutputControls& controls) {
    auto& log = logger("audio::output");
    SoundReceiver sounds = request.sounds ? std::move(*request.sounds)
                                          : make_sound_channel().second;  // sender gone at once
    std::shared_ptr<Host> host = request.host ? request.host : platform::audio::default_host();

    auto chosen = choose_device(*host, request.device_name);
    if (!chosen) {
        return chosen.error();
    }
    std::unique_ptr<Device> device = std::move(*chosen);
    auto config = device->default_output_config();
    if (!config) {
        return fail(fmt::format("Failed to get default output config: {}", config.error().message));
    }
    auto device_name = device->name();
    std::string format = std::string(platform::audio::format_name(config->format));
    log.debug("Output device: {} @ {}Hz, {}ch, {}", device_name ? *device_name : "Unknown",
              config->sample_rate, config->channels, format);

    // From here on an early return destroys this object, and its destructor stops and joins a
    // worker that is already running.
    std::unique_ptr<OutputPlayback> playback(new OutputPlayback());
    playback->sample_rate_ = config->sample_rate;
    playback->channels_ = config->channels;
    playback->format_ = config->format;
    playback->ring_capacity_ = output_ring_capacity(config->sample_rate);
    auto [producer, consumer] = make_sample_ring(playback->ring_capacity_);
    auto [wake_tx, wake_rx] = make_wake_channel();

    // The worker loads both values again for every frame it mixes, so changes made through the
    // controls take effect while playing. They are set before the context is built because it
    // takes its copies from them.
    controls.output_volume = make_f32(request.output_volume);
    controls.deafened = make_flag(request.deafened);

    OutputWorkerContext context{
        request.decoded, std::move(sounds),        std::move(wake_rx), request.volumes,
        playback->stop_, std::move(producer),      controls.deafened,  controls.output_volume,
        request.stats,   playback->ring_capacity_, config->sample_rate};
    // The thread constructor reports a lack of system resources by throwing; it is turned into an
    // error result like the other failures here.
    try {
        playback->worker_ = std::jthread(output_worker, std::move(context));
    } catch (const std::system_error& error) {
        return fail(fmt::format("Failed to start output worker: {}", error.what()));
    }

    auto callback = make_voice_output_callback(
        config->format, VoiceOutputCallbackState{std::move(consumer), config->channels,
                                                 std::move(wake_tx), request.stats});
    if (!callback) {
        return fail(fmt::format("Unsupported format: {}", format));
    }
    std::shared_ptr<AudioStats> stats = request.stats;
    SharedFlag failed = request.stream_failed;
    // The handler holds its own shared references instead of pointing into the request or the
    // playback, so it does not depend on how long either lives. A stream error also counts as an
    // underrun.
    auto on_error = [stats, failed](const platform::audio::StreamError& error) {
        logger("audio::output").error("Output stream error: {}", error.message);
        stats->output_underruns.fetch_add(1, std::memory_order_relaxed);
        if (failed) {
            failed->store(true);
        }
    };
    auto stream = device->build_output_stream(platform::audio::stream_config_of(*config),
                                              std::move(*callback), std::move(on_error));
    if (!stream) {
        return stream.error();
    }
    if (auto played = (*stream)->play(); !played) {
        return played.error();
    }
    // Stored only once playing. On a failure above, the local stream is destroyed before the
    // playback, which keeps the same order as the destructor.
    playback->stream_ = std::move(*stream);
    playback->device_ = std::move(device);
    return playback;
}

Result<std::unique_ptr<OutputPlayback>> start_output(OutputRequest request,
                                                     OutputControls& controls) {
    return PlaybackStarter::start(std::move(request), controls);
}

}  // namespace audio::output
