// share-play FILE
// Plays a recording of share-capture through the stream decoder and stream playback on the
// default output device, at the pace of a live stream, and listens to that device's own
// loopback to print the level it played and the latency from packet to sound: at the start
// (which includes the sound server opening the streams) and at the end of the sound (the
// steady latency of the playback road).

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <CLI/CLI.hpp>

#include "audio/records.hpp"
#include "audio/ring.hpp"
#include "audio/ring_callbacks.hpp"
#include "audio/stream/decoder.hpp"
#include "audio/stream/level.hpp"
#include "audio/stream/output.hpp"
#include "audio/stream/packet_file.hpp"
#include "platform/audio/host.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using audio::stream::SystemAudioPacket;

// What the default output device plays, recorded through its loopback.
class Listener {
  public:
    static platform::Result<std::unique_ptr<Listener>> open() {
        auto device = platform::audio::default_host()->default_output_device();
        if (!device) {
            return platform::fail("no default output device to listen to");
        }
        auto config = device->default_output_config();
        if (!config) {
            return config.error();
        }
        auto listener = std::unique_ptr<Listener>(new Listener());
        auto [producer, consumer] = audio::make_sample_ring(4 * 48000 * 2);
        listener->ring_.emplace(std::move(consumer));
        auto callback = audio::make_loopback_callback(
            config->format,
            audio::LoopbackCallbackState{std::move(producer), config->channels, listener->stats_});
        if (!callback) {
            return platform::fail("cannot listen to the output device's sample format");
        }
        auto stream = device->build_input_stream(platform::audio::stream_config_of(*config),
                                                 std::move(*callback),
                                                 [](const platform::audio::StreamError&) {});
        if (!stream) {
            return stream.error();
        }
        if (auto played = (*stream)->play(); !played) {
            return played.error();
        }
        listener->stream_ = std::move(*stream);
        return listener;
    }

    // Takes what the device played since the last call; notes when sound was first and last
    // heard.
    void poll() {
        std::vector<float> samples(8192);
        while (std::size_t n = ring_->pop_into(samples)) {
            delivered_ = true;
            const std::size_t before = meter_.sounding_blocks();
            meter_.add(std::span<const float>(samples.data(), n));
            if (meter_.sounding_blocks() != before) {
                last_heard_ = Clock::now();
                if (!first_heard_) {
                    first_heard_ = last_heard_;
                }
            }
        }
    }

    // Waits until the sound server delivers the loopback; false at the time-out.
    bool wait_until_delivering(std::chrono::milliseconds timeout) {
        const auto end = Clock::now() + timeout;
        while (!delivered_ && Clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            poll();
        }
        return delivered_;
    }

    const audio::stream::SoundingLevelMeter& meter() const { return meter_; }
    std::optional<Clock::time_point> first_heard() const { return first_heard_; }
    std::optional<Clock::time_point> last_heard() const { return last_heard_; }
    std::uint64_t overruns() const { return stats_->input_overruns.load(); }

  private:
    Listener() = default;

    std::shared_ptr<audio::AudioStats> stats_ = std::make_shared<audio::AudioStats>();
    std::optional<audio::RingConsumer> ring_;
    std::unique_ptr<platform::audio::Stream> stream_;
    audio::stream::SoundingLevelMeter meter_;
    bool delivered_ = false;
    std::optional<Clock::time_point> first_heard_;
    std::optional<Clock::time_point> last_heard_;
};

// Which packets decode to sound above the silence threshold.
std::vector<bool> sounding_packets(const std::vector<SystemAudioPacket>& packets) {
    std::vector<bool> sounding(packets.size(), false);
    auto decoder = audio::stream::StreamSoundDecoder::create();
    if (!decoder) {
        return sounding;
    }
    audio::stream::SoundingLevelMeter meter;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const std::size_t before = meter.sounding_blocks();
        decoder->handle({packets[i].data, packets[i].seq},
                        [&meter](const audio::stream::StreamFrame& f) { meter.add(f.pcm); });
        sounding[i] = meter.sounding_blocks() != before;
    }
    return sounding;
}

double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Plays a share-capture recording through the stream-sound playback"};
    std::string file;
    float volume = 1.0f;
    int tail_ms = 500;
    bool listen = true;
    app.add_option("FILE", file, "Packet file written by share-capture")->required();
    app.add_option("--volume", volume, "Stream volume, 0 to 2");
    app.add_option("--tail-ms", tail_ms, "How long to keep playing after the last packet")
        ->check(CLI::Range(0, 60000));
    app.add_flag("!--no-listen", listen, "Do not measure the played sound");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // Help prints and succeeds; a malformed command line exits with status 2.
        return app.exit(error) == 0 ? 0 : 2;
    }
    // Log lines go to standard error, the summary alone to standard output.
    spdlog::set_default_logger(spdlog::stderr_logger_mt("share-play"));

    auto packets = audio::stream::read_packet_file(file);
    if (!packets) {
        std::fprintf(stderr, "share-play: %s\n", packets.error().message.c_str());
        return 1;
    }
    std::unique_ptr<Listener> listener;
    if (listen) {
        auto opened = Listener::open();
        if (!opened) {
            std::fprintf(stderr, "share-play: cannot listen: %s\n", opened.error().message.c_str());
            return 1;
        }
        listener = std::move(*opened);
        if (!listener->wait_until_delivering(std::chrono::seconds(10))) {
            std::fprintf(stderr, "share-play: the output device's loopback delivers nothing\n");
            return 1;
        }
    }
    auto decoder = audio::stream::open_stream_output(nullptr);
    if (!decoder) {
        std::fprintf(stderr, "share-play: %s\n", decoder.error().message.c_str());
        return 1;
    }
    decoder->set_volume(volume);

    const auto sounding = sounding_packets(*packets);
    std::optional<Clock::time_point> first_pushed;
    std::optional<Clock::time_point> last_pushed;
    auto next = Clock::now();
    for (std::size_t i = 0; i < packets->size(); ++i) {
        std::this_thread::sleep_until(next);
        next += std::chrono::milliseconds(20);
        if (sounding[i]) {
            // A packet's sound is heard once its whole 20 ms block has been played.
            last_pushed = Clock::now() + std::chrono::milliseconds(20);
            if (!first_pushed) {
                first_pushed = last_pushed;
            }
        }
        decoder->push_packet((*packets)[i].data, (*packets)[i].seq);
        if (listener) {
            listener->poll();
        }
    }
    const auto end = Clock::now() + std::chrono::milliseconds(tail_ms);
    while (listener && Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        listener->poll();
    }

    std::printf("packets played: %zu\n", packets->size());
    if (!listener) {
        return 0;
    }
    if (auto level = listener->meter().level()) {
        std::printf("played level: %.1f dBFS over %zu sounding frames\n", level->dbfs,
                    level->sounding_frames);
    } else {
        std::printf("played level: silent\n");
    }
    if (first_pushed && listener->first_heard() && listener->last_heard()) {
        std::printf("start latency: %.1f ms\n",
                    ms_between(*first_pushed, *listener->first_heard()));
        std::printf("latency: %.1f ms\n", ms_between(*last_pushed, *listener->last_heard()));
    } else {
        std::printf("latency: not measured (no sound)\n");
    }
    std::printf("listener overruns: %llu\n", static_cast<unsigned long long>(listener->overruns()));
    return 0;
}
