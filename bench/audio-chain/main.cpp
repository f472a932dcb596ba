// bench-audio-chain [SECONDS]: runs the chain "voice_input" (WebRTC noise suppression, gate,
// compressor, gain control, limiter, our voice-activity model) and the Opus voice encoder on
// a synthetic voice-like signal in noise, and prints the time per 10 ms frame: mean and
// 99th percentile in microseconds, for the chain, the encoder and both together.

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <random>
#include <vector>

#include "audio/encoder.hpp"
#include "audio/input/frame_step.hpp"
#include "audio/processor/voice_chain.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Vowel-like bursts (a 120-220 Hz pulse train through two resonances) with pauses, over
// pink-ish noise.
class VoiceLike {
  public:
    audio::VoiceFrame next() {
        audio::VoiceFrame frame;
        // Running counters and filter state live in the members, so consecutive calls give one
        // continuous signal with no jump at frame borders.
        for (float& x : frame) {
            const double t = double(n_++) / 48000.0;
            const double syllable = std::sin(2 * std::numbers::pi * 3.0 * t);
            // Each 4 s period has 2.5 s of speech. Within it the 3 Hz sine is above -0.3 for about
            // 60% of its cycle, so a syllable lasts roughly 0.2 s.
            const bool talking = std::fmod(t, 4.0) < 2.5 && syllable > -0.3;
            const double f0 = 170 + 50 * std::sin(2 * std::numbers::pi * 0.7 * t);
            // Counts pulse periods: at 170 Hz it passes 1 about every 282 samples. Taking off 1
            // instead of resetting to 0 keeps the remainder, so rounding to whole samples does not
            // shift the pitch.
            phase_ += f0 / 48000.0;
            double pulse = 0.0;
            if (phase_ >= 1.0) {
                phase_ -= 1.0;
                pulse = 1.0;
            }
            r1_ = resonate(r1_, pulse, 700.0, 0.97);
            r2_ = resonate(r2_, pulse, 1200.0, 0.95);
            const double voice = talking ? 0.5 * (r1_[0] + 0.6 * r2_[0]) : 0.0;
            // A one-pole low-pass over white noise. Its deviation is about 0.1, which the factors
            // below bring to about 0.05 in the sample, in pauses too.
            pink_ = 0.98 * pink_ + 0.02 * noise_(rng_);
            x = float(voice + 0.05 * pink_ * 10.0);
        }
        return frame;
    }

  private:
    using State = std::array<double, 2>;
    static State resonate(State s, double in, double freq, double radius) {
        const double w = 2 * std::numbers::pi * freq / 48000.0;
        const double y = in + 2 * radius * std::cos(w) * s[0] - radius * radius * s[1];
        return {y * 0.05, s[0]};
    }

    std::uint64_t n_ = 0;
    double phase_ = 0.0;
    State r1_{}, r2_{};
    double pink_ = 0.0;
    // The fixed seed gives each VoiceLike the same noise, so runs of one build measure the same
    // input.
    std::mt19937 rng_{1};
    std::normal_distribution<double> noise_{0.0, 1.0};
};

struct Figures {
    double mean = 0.0;
    double p99 = 0.0;
    double max = 0.0;
};

// Takes its own copy because it sorts it, and needs at least one sample; main passes 100 or more.
Figures figures(std::vector<double> us) {
    Figures f;
    for (double v : us) {
        f.mean += v;
    }
    f.mean /= double(us.size());
    std::sort(us.begin(), us.end());
    // With 3000 samples this is index 2970; with 100 it is index 99, the largest.
    f.p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    f.max = us.back();
    return f;
}

double micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number, so such an argument runs 1 second, as do 0 and
    // negative ones.
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    spdlog::set_level(spdlog::level::warn);

    auto stats = std::make_shared<audio::AudioStats>();
    audio::InputControls controls(0.005f, 1.0f);
    auto chain = audio::processor::build_voice_input_chain(controls, audio::make_flag(false));
    auto encoder = audio::VoiceEncoder::create(stats);
    if (!encoder) {
        std::fprintf(stderr, "Error: %s\n", encoder.error().message.c_str());
        return 1;
    }

    VoiceLike source;
    const std::size_t frames = std::size_t(seconds) * 100;
    std::vector<double> chain_us, encode_us, total_us;
    std::size_t packets = 0, speaking = 0, active = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        auto frame = source.next();
        // The clock starts after the frame is made, so synthesis is not counted. t1 both ends the
        // chain's time and starts the encoder's.
        const auto t0 = Clock::now();
        const auto context = audio::input::process_frame(chain, controls, *stats, frame);
        const auto t1 = Clock::now();
        const auto packet = encoder.value()->encode(frame);
        const auto t2 = Clock::now();
        chain_us.push_back(micros(t1 - t0));
        encode_us.push_back(micros(t2 - t1));
        total_us.push_back(micros(t2 - t0));
        packets += packet.has_value();
        speaking += context.speaking;
        active += context.gate_open && context.vad_prob >= 0.1f;  // the model ran
    }

    std::printf(
        "audio-chain: %zu frames of 10 ms (%d s), %zu packets, %zu frames with the voice model "
        "active, %zu speaking\n",
        frames, seconds, packets, active, speaking);
    // The total has its own samples because percentiles do not add up: the slowest chain frames
    // need not be the slowest encoder frames.
    for (const auto& [name, data] :
         {std::pair{"chain", &chain_us}, std::pair{"encoder", &encode_us},
          std::pair{"chain+encoder", &total_us}}) {
        const Figures f = figures(*data);
        // A frame lasts 10000 us, so mean / 100 is already the percentage: 250 us gives 2.50%.
        std::printf("%-14s mean %7.1f us   p99 %7.1f us   max %7.1f us   (%.2f%% of a frame)\n",
                    name, f.mean, f.p99, f.max, f.mean / 100.0);
    }

    // The voice model runs only while the gate is open and the suppressor hears voice; its
    // own cost per 256-sample call (5 calls every 8 frames while active):
    auto model = audio::processor::make_default_vad_model();
    VoiceLike model_source;
    std::vector<double> model_us;
    std::array<float, audio::processor::kVadModelFrame> decimated;
    for (std::size_t i = 0; i < frames; ++i) {
        const auto frame = model_source.next();
        for (std::size_t j = 0; j < decimated.size(); ++j) {
            // Every third sample takes 48 kHz to 16 kHz. A call needs more than one 480-sample
            // frame holds, so the index wraps: j = 160 reads sample 0 again.
            decimated[j] = frame[(j * 3) % frame.size()];
        }
        const auto t0 = Clock::now();
        (void)model->process(decimated);
        model_us.push_back(micros(Clock::now() - t0));
    }
    const Figures m = figures(model_us);
    std::printf("%-14s mean %7.1f us   p99 %7.1f us   max %7.1f us   (per call)\n", "voice model",
                m.mean, m.p99, m.max);
    return 0;
}
