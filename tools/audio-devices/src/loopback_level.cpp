/*
 * Measures how loud the default output's loopback is and renders the result as text. The audio
 * stream writes samples into a ring while the calling thread empties it every few milliseconds,
 * adding up squares and tracking the peak. The stream has to be gone before the last drain, so
 * that the totals are final when the frame count and rms are computed from them.
 */
#include "loopback_level.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "audio/records.hpp"
#include "audio/ring.hpp"
#include "audio/stream/input.hpp"

namespace audio_devices {

namespace {

constexpr auto kFirstDataWait = std::chrono::seconds(3);

}  // namespace

platform::Result<LoopbackLevel> measure_loopback(platform::audio::Host& host,
                                                 std::chrono::milliseconds duration) {
    auto loopback = audio::stream::default_loopback_device(host);
    if (!loopback) {
        return loopback.error();
    }
    const platform::audio::Device& device = *loopback->device;
    const platform::audio::DeviceConfig& config = loopback->config;
    LoopbackLevel level;
    level.device = device.name().ok() ? device.name().value() : "Unknown";
    level.sample_rate = config.sample_rate;
    level.channels = config.channels;
    level.format = std::string(platform::audio::format_name(config.format));

    // Shared ownership, because the error handler below keeps its own copy for as long as the
    // stream holds the handler.
    auto stats = std::make_shared<audio::AudioStats>();
    // Named halves, not a structured binding: a lambda below uses one, and clang before 16
    // cannot capture a structured binding.
    auto ring = audio::make_sample_ring(audio::stream::kLoopbackRingSamples);
    audio::RingProducer producer = std::move(ring.first);
    audio::RingConsumer consumer = std::move(ring.second);
    // The handler raises the counter that is later reported as overruns, so a non-zero count can
    // also mean a stream error.
    auto stream = audio::stream::start_loopback_stream(
        *loopback, std::move(producer), stats, [stats](const platform::audio::StreamError& error) {
            fmt::print(stderr, "System audio capture error: {}\n", error.message);
            stats->input_overruns.fetch_add(1);
        });
    if (!stream) {
        return stream.error();
    }

    double sum = 0.0;
    std::uint64_t samples = 0;
    std::vector<float> buffer(4096);
    // Pops until the ring gives nothing more, so a call may take several buffers of up to 4096
    // samples. The sums are kept in double because a long recording adds up hundreds of millions
    // of small squares.
    auto drain = [&] {
        while (std::size_t n = consumer.pop_into(buffer)) {
            for (std::size_t i = 0; i < n; ++i) {
                sum += static_cast<double>(buffer[i]) * buffer[i];
                level.peak = std::max(level.peak, static_cast<double>(std::abs(buffer[i])));
            }
            samples += n;
        }
    };
    // A loopback delivers nothing while nothing plays, and a sound server may start
    // delivering only after its current block: measure from the first data on, waiting at
    // most kFirstDataWait for it.
    const auto start = std::chrono::steady_clock::now();
    // With a duration of 500 ms the deadline starts at 3.5 s. If the first data is seen at 0.2 s,
    // it moves forward to 0.7 s. The min below only ever shortens it, so the loop stays bounded
    // even when no data comes.
    auto end = start + duration + kFirstDataWait;
    bool started = false;
    while (std::chrono::steady_clock::now() < end) {
        drain();
        if (!started && samples > 0) {
            started = true;
            end = std::min(end, std::chrono::steady_clock::now() + duration);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stream->reset();  // no callback after this
    // Takes what arrived during the last sleep, after the loop's final drain.
    drain();

    // The ring carries left and right samples in turn: 96000 samples make 48000 frames.
    level.frames = samples / 2;
    // Without any samples the division would be 0/0, so the level is reported as 0.
    level.rms = samples > 0 ? std::sqrt(sum / static_cast<double>(samples)) : 0.0;
    level.overruns = stats->input_overruns.load();
    return level;
}

std::string format_level(const LoopbackLevel& level) {
    // The logarithm of zero is minus infinity, so silence prints as -200.0 instead. An rms of 0.1
    // gives -20.0 dBFS.
    const double dbfs = level.rms > 0.0 ? 20.0 * std::log10(level.rms) : -200.0;
    return fmt::format(
        "Loopback: {} @ {}Hz, {}ch, {}\nLevel: rms {:.4f} ({:.1f} dBFS), peak {:.4f}, "
        "frames {}\nOverruns: {}\n",
        level.device, level.sample_rate, level.channels, level.format, level.rms, dbfs, level.peak,
        level.frames, level.overruns);
}

}  // namespace audio_devices
