#include "audio/resampler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

namespace {

using audio::ResampleMode;
using audio::Resampler;

constexpr double kPi = std::numbers::pi;

// Amplitude of the component at `freq` in y[start..], Hann-windowed so that other tones
// far away do not leak in.
double amplitude(const std::vector<float>& y, std::size_t start, double freq, double rate) {
    std::complex<double> acc = 0.0;
    double weights = 0.0;
    const std::size_t n = y.size() - start;
    for (std::size_t i = 0; i < n; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * kPi * static_cast<double>(i) / (n - 1));
        const double phase = -2.0 * kPi * freq * static_cast<double>(start + i) / rate;
        acc += w * static_cast<double>(y[start + i]) * std::polar(1.0, phase);
        weights += w;
    }
    return 2.0 * std::abs(acc) / weights;
}

double db(double ratio) {
    return 20.0 * std::log10(ratio);
}

struct Run {
    std::vector<std::vector<float>> output;  // per channel
    std::vector<std::size_t> inputs_per_call;
    std::vector<std::size_t> outputs_per_call;
};

// Feeds `seconds` of a sine per channel (frequency freqs[c], amplitude 0.5) through the
// converter, one call at a time as its users do.
Run run_sines(Resampler& r, double in_rate, const std::vector<double>& freqs, double seconds) {
    const std::size_t channels = r.channels();
    const auto total = static_cast<std::size_t>(in_rate * seconds);
    std::vector<std::vector<float>> in(channels, std::vector<float>(total));
    for (std::size_t c = 0; c < channels; ++c) {
        for (std::size_t i = 0; i < total; ++i) {
            in[c][i] = static_cast<float>(0.5 * std::sin(2.0 * kPi * freqs[c] * i / in_rate));
        }
    }
    Run run;
    run.output.resize(channels);
    std::vector<std::vector<float>> out(channels, std::vector<float>(r.output_frames_max()));
    std::size_t pos = 0;
    while (pos + r.input_frames_next() <= total) {
        const std::size_t n = r.input_frames_next();
        EXPECT_LE(n, r.input_frames_max());
        std::vector<std::span<const float>> ins;
        std::vector<std::span<float>> outs;
        for (std::size_t c = 0; c < channels; ++c) {
            ins.emplace_back(in[c].data() + pos, n);
            outs.emplace_back(out[c]);
        }
        auto done = r.process(ins, outs);
        EXPECT_TRUE(done.ok()) << done.error->message;
        if (!done.ok()) {
            break;
        }
        EXPECT_EQ(done.input_frames, n);
        pos += n;
        run.inputs_per_call.push_back(done.input_frames);
        run.outputs_per_call.push_back(done.output_frames);
        for (std::size_t c = 0; c < channels; ++c) {
            run.output[c].insert(run.output[c].end(), out[c].begin(),
                                 out[c].begin() + static_cast<std::ptrdiff_t>(done.output_frames));
        }
    }
    return run;
}

TEST(Resampler, ChunkSizesOfTheFourUses) {
    struct Case {
        const char* use;
        platform::Result<Resampler> (*make)(std::uint32_t);
        std::uint32_t rate;
        ResampleMode mode;
        std::size_t channels, chunk, steady_in, steady_out;
    };
    // steady_in / steady_out: what every call takes and yields at these rates (exact ratios).
    const Case cases[] = {
        {"mic 44.1k", audio::make_microphone_resampler, 44100, ResampleMode::FixedInput, 1, 441,
         441, 480},
        {"mic 96k", audio::make_microphone_resampler, 96000, ResampleMode::FixedInput, 1, 960, 960,
         480},
        {"mic 192k", audio::make_microphone_resampler, 192000, ResampleMode::FixedInput, 1, 960,
         960, 240},
        {"mic 16k", audio::make_microphone_resampler, 16000, ResampleMode::FixedInput, 1, 160, 160,
         480},
        {"voice out 44.1k", audio::make_voice_output_resampler, 44100, ResampleMode::FixedOutput, 1,
         441, 480, 441},
        {"voice out 96k", audio::make_voice_output_resampler, 96000, ResampleMode::FixedOutput, 1,
         960, 480, 960},
        {"system 44.1k", audio::make_system_sound_resampler, 44100, ResampleMode::FixedInput, 2,
         882, 882, 960},
        {"system 192k", audio::make_system_sound_resampler, 192000, ResampleMode::FixedInput, 2,
         3840, 3840, 960},
        {"stream 96k", audio::make_stream_sound_resampler, 96000, ResampleMode::FixedOutput, 2, 960,
         480, 960},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.use);
        auto made = c.make(c.rate);
        ASSERT_TRUE(made.ok()) << made.error().message;
        Resampler& r = *made;
        EXPECT_EQ(r.mode(), c.mode);
        EXPECT_EQ(r.channels(), c.channels);
        EXPECT_EQ(r.chunk(), c.chunk);
        const bool upward = c.mode == ResampleMode::FixedInput;
        const double in_rate = upward ? c.rate : 48000.0;
        auto run = run_sines(r, in_rate, std::vector<double>(c.channels, 440.0), 0.2);
        ASSERT_GT(run.outputs_per_call.size(), 5u);
        // Every call moves the same amounts: no start-up burst. Only the first fixed-output
        // call may take one frame less, as the history starts one frame short of a chunk's.
        for (std::size_t i = 0; i < run.outputs_per_call.size(); ++i) {
            if (i == 0 && !upward) {
                EXPECT_LE(c.steady_in - run.inputs_per_call[i], 1u);
            } else {
                EXPECT_EQ(run.inputs_per_call[i], c.steady_in) << "call " << i;
            }
            EXPECT_EQ(run.outputs_per_call[i], c.steady_out) << "call " << i;
        }
    }
}

TEST(Resampler, StreamSoundAt44kAsksForInputThatTracksTheRatio) {
    auto made = audio::make_stream_sound_resampler(44100);
    ASSERT_TRUE(made.ok());
    auto run = run_sines(*made, 48000.0, {1000.0, 2000.0}, 1.0);
    // 960 out at 44.1 kHz is 1044.9 frames of 48 kHz input: 1044 or 1045 per call.
    std::size_t total_in = 0;
    for (std::size_t n : run.inputs_per_call) {
        EXPECT_TRUE(n == 1044 || n == 1045) << n;
        total_in += n;
    }
    const double calls = static_cast<double>(run.inputs_per_call.size());
    EXPECT_NEAR(static_cast<double>(total_in) / calls, 960.0 * 48000.0 / 44100.0, 0.05);
}

TEST(Resampler, SineKeepsFrequencyAndLevelInEveryMode) {
    struct Case {
        double in_rate, out_rate;
        ResampleMode mode;
        std::size_t chunk;
        std::vector<double> freqs;
    };
    const Case cases[] = {
        {44100, 48000, ResampleMode::FixedInput, 441, {1000.0}},
        {48000, 44100, ResampleMode::FixedOutput, 441, {3000.0}},
        {96000, 48000, ResampleMode::FixedInput, 960, {440.0, 7000.0}},
        {48000, 22050, ResampleMode::FixedOutput, 960, {5000.0, 250.0}},
        {8000, 48000, ResampleMode::FixedInput, 80, {997.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.in_rate << " -> " << c.out_rate);
        auto made = Resampler::create(c.out_rate / c.in_rate, c.freqs.size(), c.mode, c.chunk);
        ASSERT_TRUE(made.ok());
        auto run = run_sines(*made, c.in_rate, c.freqs, 1.0);
        for (std::size_t ch = 0; ch < c.freqs.size(); ++ch) {
            const auto& y = run.output[ch];
            ASSERT_GT(y.size(), static_cast<std::size_t>(c.out_rate / 2));
            // Level: 0.5 within 0.01 dB at the tone's own frequency.
            EXPECT_NEAR(db(amplitude(y, 500, c.freqs[ch], c.out_rate) / 0.5), 0.0, 0.01);
            // Frequency: the energy is not found 1 % (at least 5 Hz) off.
            const double off = std::max(c.freqs[ch] * 0.01, 5.0);
            EXPECT_LT(amplitude(y, 500, c.freqs[ch] + off, c.out_rate), 0.01);
            EXPECT_LT(amplitude(y, 500, c.freqs[ch] - off, c.out_rate), 0.01);
            // Nothing of the other channel's tone leaks across.
            if (c.freqs.size() == 2) {
                EXPECT_LT(amplitude(y, 500, c.freqs[1 - ch], c.out_rate), 1e-5);
            }
        }
    }
}

// Measured with these settings (tone amplitude 0.5, 1 s, Hann-windowed projection):
//   44.1 kHz -> 48 kHz, gain from 100 Hz to 17 kHz: within 0.001 dB of unity;
//     -0.02 dB at 18 kHz, -0.28 dB at 19 kHz, -1.8 dB at 20 kHz, -6.4 dB at 21 kHz.
//   Image rejection for tones up to 18 kHz (images at 26.1 kHz and above): 149 dB or more.
//   96 kHz -> 48 kHz: within 0.001 dB up to 15 kHz, -0.15 dB at 18 kHz, -6.6 dB at
//     23 kHz; aliases of tones at 33 kHz and above: 149 dB or more down (30 kHz: 66 dB).
// The assertions leave room below these figures for rounding on other machines.
TEST(Resampler, PassBandRippleAndStopBandAttenuation) {
    {
        double worst_ripple = 0.0;
        double worst_image = -400.0;
        for (double f = 100.0; f <= 17000.0; f += 2100.0) {
            auto r = audio::make_microphone_resampler(44100).value();
            auto y = run_sines(r, 44100, {f}, 0.5).output[0];
            worst_ripple = std::max(worst_ripple, std::abs(db(amplitude(y, 500, f, 48000) / 0.5)));
            const double image = 44100.0 - f;     // first image of the input spectrum
            const double seen = 48000.0 - image;  // where it lands below 24 kHz
            worst_image = std::max(worst_image, db(amplitude(y, 500, seen, 48000) / 0.5));
        }
        EXPECT_LT(worst_ripple, 0.005) << "pass-band ripple, dB";
        EXPECT_LT(worst_image, -120.0) << "image level, dB";
    }
    {
        double worst_alias = -400.0;
        for (double f = 36000.0; f <= 47000.0; f += 2200.0) {
            auto r = Resampler::create(0.5, 1, ResampleMode::FixedInput, 960).value();
            auto y = run_sines(r, 96000, {f}, 0.5).output[0];
            worst_alias = std::max(worst_alias, db(amplitude(y, 500, 96000.0 - f, 48000) / 0.5));
        }
        EXPECT_LT(worst_alias, -120.0) << "alias level, dB";
    }
}

TEST(Resampler, DelayIsConstantThirtyTwoInputFrames) {
    // A single click comes out centred 32 input frames late, in every mode and phase.
    for (ResampleMode mode : {ResampleMode::FixedInput, ResampleMode::FixedOutput}) {
        auto r = Resampler::create(2.0, 1, mode, 64).value();
        std::vector<float> in(4096, 0.0f);
        in[500] = 1.0f;
        std::vector<float> out, buffer(r.output_frames_max());
        std::size_t pos = 0;
        while (pos + r.input_frames_next() <= in.size()) {
            auto done =
                r.process(std::span<const float>(in.data() + pos, r.input_frames_next()), buffer);
            ASSERT_TRUE(done.ok());
            pos += done.input_frames;
            out.insert(out.end(), buffer.begin(), buffer.begin() + done.output_frames);
        }
        auto peak = std::max_element(out.begin(), out.end()) - out.begin();
        EXPECT_EQ(peak, (500 + 32) * 2);
    }
}

TEST(Resampler, ResetForgetsHistory) {
    auto r = audio::make_microphone_resampler(44100).value();
    std::vector<float> loud(441, 0.9f), silent(441, 0.0f), out(r.output_frames_max());
    ASSERT_TRUE(r.process(loud, out).ok());
    r.reset();
    auto done = r.process(silent, out);
    ASSERT_TRUE(done.ok());
    EXPECT_EQ(done.output_frames, 480u);
    EXPECT_TRUE(std::all_of(out.begin(), out.begin() + 480, [](float x) { return x == 0.0f; }));
}

TEST(Resampler, RejectsBadSettingsAndShortBuffers) {
    EXPECT_FALSE(Resampler::create(0.0, 1, ResampleMode::FixedInput, 441).ok());
    EXPECT_FALSE(Resampler::create(std::nan(""), 1, ResampleMode::FixedInput, 441).ok());
    EXPECT_FALSE(Resampler::create(1e6, 1, ResampleMode::FixedInput, 441).ok());
    EXPECT_FALSE(Resampler::create(1.0, 0, ResampleMode::FixedInput, 441).ok());
    EXPECT_FALSE(Resampler::create(1.0, 1, ResampleMode::FixedOutput, 0).ok());
    EXPECT_FALSE(audio::make_microphone_resampler(0).ok());

    auto r = Resampler::create(48000.0 / 44100.0, 2, ResampleMode::FixedInput, 441).value();
    std::vector<float> left(441), right(440), out_left(r.output_frames_max()),
        out_right(r.output_frames_max()), tiny(10);
    std::span<const float> ins[] = {left, right};
    std::span<float> outs[] = {out_left, out_right};
    auto short_in = r.process(ins, outs);
    ASSERT_FALSE(short_in.ok());
    EXPECT_EQ(short_in.error->kind, audio::ResampleErrorKind::InputBuffer);
    EXPECT_EQ(short_in.input_frames, 0u);

    std::span<const float> good_ins[] = {left, left};
    std::span<float> small_outs[] = {out_left, tiny};
    auto short_out = r.process(good_ins, small_outs);
    ASSERT_FALSE(short_out.ok());
    EXPECT_EQ(short_out.error->kind, audio::ResampleErrorKind::OutputBuffer);

    std::span<const float> one_in[] = {left};
    EXPECT_EQ(r.process(one_in, outs).error->kind, audio::ResampleErrorKind::InputBuffer);
    // A failed call consumed nothing: the next good one yields the usual amount.
    EXPECT_EQ(r.process(good_ins, outs).output_frames, 480u);
}

}  // namespace

namespace {

TEST(Resampler, BuffersStayWithinTheirBoundsForManyRatiosAndChunks) {
    for (double ratio : {0.25, 0.3, 0.5, 0.91875, 1.0, 48000.0 / 44100.0, 2.0, 4.0, 6.0}) {
        for (ResampleMode mode : {ResampleMode::FixedInput, ResampleMode::FixedOutput}) {
            for (std::size_t chunk : {1u, 7u, 960u}) {
                SCOPED_TRACE(testing::Message() << ratio << " chunk " << chunk);
                auto r = Resampler::create(ratio, 1, mode, chunk).value();
                std::vector<float> in(r.input_frames_max(), 0.25f), out(r.output_frames_max());
                std::size_t total_in = 0, total_out = 0;
                for (int call = 0; call < 12; ++call) {
                    ASSERT_LE(r.input_frames_next(), r.input_frames_max());
                    ASSERT_LE(r.output_frames_next(), r.output_frames_max());
                    auto done = r.process(in, out);
                    ASSERT_TRUE(done.ok()) << done.error->message;
                    total_in += done.input_frames;
                    total_out += done.output_frames;
                }
                // Over many calls the amounts follow the ratio, within the fixed delay.
                EXPECT_NEAR(static_cast<double>(total_out), total_in * ratio, 34.0 * ratio + 2.0);
            }
        }
    }
}

}  // namespace
