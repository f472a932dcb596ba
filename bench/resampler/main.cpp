// Prints how fast the sinc converter runs in the set-ups of its four users, as output
// frames per second and as a multiple of real time at the device rate.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include <fmt/format.h>

#include "audio/resampler.hpp"

namespace {

// A row of the report. The factories share this signature, so a converter with other inputs needs
// a wrapper before it can join the table.
struct Setup {
    const char* name;
    platform::Result<audio::Resampler> (*make)(std::uint32_t);
    std::uint32_t device_rate;
    bool from_device;  // device rate to 48 kHz
};

void bench(const Setup& setup) {
    auto made = setup.make(setup.device_rate);
    // A set-up that cannot be made is reported and skipped; the remaining ones still run and the
    // exit status stays 0.
    if (!made) {
        fmt::print("{}: {}\n", setup.name, made.error().message);
        return;
    }
    audio::Resampler& r = *made;
    // One side is 48 kHz in both directions: 44100 with from_device set runs 44100 to 48000,
    // without it 48000 to 44100.
    const double in_rate = setup.from_device ? setup.device_rate : 48000.0;
    const double out_rate = setup.from_device ? 48000.0 : setup.device_rate;
    // Sized by the converter's own maxima, so the same buffers serve every timed call.
    std::vector<std::vector<float>> in(r.channels(), std::vector<float>(r.input_frames_max()));
    std::vector<std::vector<float>> out(r.channels(), std::vector<float>(r.output_frames_max()));
    for (auto& channel : in) {
        for (std::size_t i = 0; i < channel.size(); ++i) {
            channel[i] =
                static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * i / in_rate));
        }
    }
    // These spans point into in and out, which must not be resized from here on.
    std::vector<std::span<const float>> ins(in.begin(), in.end());
    std::vector<std::span<float>> outs(out.begin(), out.end());
    std::uint64_t frames = 0;
    const auto start = std::chrono::steady_clock::now();
    auto now = start;
    // The clock is read once per 100 calls to keep its cost out of the figure. The last batch can
    // run past 500 ms, so the rate is taken from the measured time.
    while (now - start < std::chrono::milliseconds(500)) {
        for (int i = 0; i < 100; ++i) {
            frames += r.process(ins, outs).output_frames;
        }
        now = std::chrono::steady_clock::now();
    }
    const double seconds = std::chrono::duration<double>(now - start).count();
    // 4,800,000 frames/s at an output rate of 48000 prints as 100x real time and 208.3 ns/frame.
    const double per_second = static_cast<double>(frames) / seconds;
    fmt::print(
        "{:<28} {:>6} Hz -> {:>6} Hz  {}ch  chunk {:>4}  {:>12.0f} frames/s  {:>8.0f}x real time  "
        "{:>6.1f} ns/frame\n",
        setup.name, in_rate, out_rate, r.channels(), r.chunk(), per_second, per_second / out_rate,
        1e9 / per_second);
}

}  // namespace

int main() {
    const Setup setups[] = {
        {"microphone (fixed input)", audio::make_microphone_resampler, 44100, true},
        {"microphone (fixed input)", audio::make_microphone_resampler, 96000, true},
        {"voice output (fixed output)", audio::make_voice_output_resampler, 44100, false},
        {"system sound (fixed input)", audio::make_system_sound_resampler, 44100, true},
        {"stream sound (fixed output)", audio::make_stream_sound_resampler, 44100, false},
        {"stream sound (fixed output)", audio::make_stream_sound_resampler, 96000, false},
    };
    for (const Setup& setup : setups) {
        bench(setup);
    }
}
