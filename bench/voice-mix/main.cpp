// Mean and 99th-percentile time of one 10 ms mix (with its intake and tick) for 1, 4 and 16
// talkers, and of decoding one voice packet.
#include <fmt/format.h>
#include <opus.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <vector>

#include "audio/decoder.hpp"
#include "audio/output/mixer.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
    double mean_us;
    double p99_us;
};

// Sorts the caller's vector in place, so the order of the samples is lost. It needs at least one
// sample. The index is whole-number arithmetic: 20000 samples give 19800, which leaves 199 samples
// above it.
Figures summarise(std::vector<double>& samples) {
    std::sort(samples.begin(), samples.end());
    double sum = 0.0;
    for (double s : samples) {
        sum += s;
    }
    return {sum / static_cast<double>(samples.size()), samples[samples.size() * 99 / 100]};
}

// Feeds the mixer one frame per talker for each 10 ms step and times the mixing of that step.
Figures bench_mix(int talkers, int frames) {
    audio::output::Mixer mixer(audio::output::NotificationSounds::load_embedded());
    audio::PeerVolumeTable volumes;
    audio::DecodedFrame frame;
    frame.pcm.resize(480);
    std::array<float, 480> out{};
    std::vector<double> times;
    // After this the clock is simulated: it moves 10 ms per step, so the mixer sees an even pace
    // while the loop runs as fast as it can.
    auto now = Clock::now();
    for (int i = 0; i < frames; ++i) {
        for (int p = 0; p < talkers; ++p) {
            for (std::size_t k = 0; k < frame.pcm.size(); ++k) {
                // The sample index runs on across frames, so the sine has no jump at a frame's
                // edge, and p + 1 gives each talker a different pitch.
                frame.pcm[k] = 0.3f * std::sin(static_cast<float>(i * 480 + static_cast<int>(k)) *
                                               0.01f * static_cast<float>(p + 1));
            }
            frame.peer = static_cast<std::uint64_t>(p);
            frame.timestamp = static_cast<std::uint32_t>(i * 480);
            frame.received_at = now;
            mixer.intake(frame, volumes, now);
        }
        // Every 200 steps, which is 2 s of simulated time, a notification sound joins the voices.
        if (i % 200 == 0) {
            mixer.play(audio::Sound::UserChat);
        }
        // The timed span holds mix and tick; building the sine and calling intake come before it.
        auto start = Clock::now();
        mixer.mix(out, volumes, false, 1.0f, now);
        mixer.tick(now);
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        now += std::chrono::milliseconds(10);
    }
    return summarise(times);
}

// Encodes all packets first and times only the decoder afterwards, so the encoder's cost stays out
// of the figures.
Figures bench_decode(int packets) {
    int error = 0;
    OpusEncoder* encoder = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
    opus_encoder_ctl(encoder, OPUS_SET_BITRATE(24000));
    opus_encoder_ctl(encoder, OPUS_SET_INBAND_FEC(1));
    std::vector<audio::VoicePacket> encoded;
    std::vector<float> pcm(480);
    for (int i = 0; i < packets; ++i) {
        for (std::size_t k = 0; k < pcm.size(); ++k) {
            pcm[k] = 0.3f * std::sin(static_cast<float>(i * 480 + static_cast<int>(k)) * 0.03f);
        }
        std::vector<std::uint8_t> data(256);
        // At 24000 bit/s a 10 ms packet averages about 30 bytes, well within 256. A negative
        // result is an error code, which the next line turns into an empty packet.
        int size = opus_encode_float(encoder, pcm.data(), 480, data.data(), 256);
        data.resize(static_cast<std::size_t>(std::max(size, 0)));
        encoded.push_back(
            {data, 1, static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i * 480)});
    }
    opus_encoder_destroy(encoder);
    // The callback drops each decoded frame, so no consumer's work is timed.
    audio::decoder::VoiceDecoder decoder([](audio::DecodedFrame&&) {},
                                         std::make_shared<audio::AudioStats>());
    std::vector<double> times;
    auto now = Clock::now();
    for (auto& packet : encoded) {
        auto start = Clock::now();
        decoder.handle_packet(std::move(packet), now);
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return summarise(times);
}

}  // namespace

int main() {
    for (int talkers : {1, 4, 16}) {
        Figures f = bench_mix(talkers, 20000);
        fmt::print("mix, {:2} talkers: mean {:6.2f} us, p99 {:6.2f} us per 10 ms frame\n", talkers,
                   f.mean_us, f.p99_us);
    }
    Figures d = bench_decode(20000);
    fmt::print("decode: mean {:6.2f} us, p99 {:6.2f} us per 10 ms packet\n", d.mean_us, d.p99_us);
    return 0;
}
