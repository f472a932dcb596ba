// The gate, compressor, automatic gain, gain and limiter stages of the microphone chain.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "audio/processor/stages.hpp"

namespace audio::processor {
namespace {

// The block length of these tests: 10 ms at 48 kHz.
constexpr std::size_t kN = 480;

std::vector<float> constant(float value, std::size_t n = kN) {
    return std::vector<float>(n, value);
}

// The expected fade curve. It runs from 0 to 1 with a flat slope at both ends and passes 0.5 at
// the midpoint.
float smoothstep(float f) {
    return f * f * (3.0f - 2.0f * f);
}

// The gate keeps the shared threshold, so a test can change it between blocks by storing a new
// value. The threshold is declared first because members are initialised in order and the gate is
// built from it.
struct GateFixture : ::testing::Test {
    SharedF32 threshold = make_f32(0.1f);
    NoiseGate gate{threshold};
    ProcessContext context;

    std::vector<float> run(float level) {
        auto block = constant(level);
        // A fresh context means the flags read after run() come from this block alone, while the
        // gate's own state carries on from call to call.
        context = {};
        gate.process(block, context);
        return block;
    }
};

TEST_F(GateFixture, SilenceKeepsClosedGateClosed) {
    const auto out = run(0.0f);
    EXPECT_EQ(out, constant(0.0f));
    EXPECT_FALSE(context.gate_open);
    EXPECT_EQ(gate.state(), NoiseGate::State::Closed);
}

TEST_F(GateFixture, ToneJustAboveThresholdOpensOnSecondBlockWithFade) {
    const float level = 1.1f * 0.1f;
    EXPECT_EQ(run(level), constant(0.0f));
    // The envelope covers 80 % of the distance to the level per block here: 0.8 * 0.11 = 0.088,
    // still under 0.1. The second block gives 0.2 * 0.088 + 0.8 * 0.11 = 0.1056, which opens the
    // gate.
    EXPECT_NEAR(gate.envelope(), 0.88f * 0.1f, 1e-6f);
    EXPECT_FALSE(context.gate_open);

    const auto out = run(level);
    EXPECT_NEAR(gate.envelope(), 1.056f * 0.1f, 1e-6f);
    EXPECT_TRUE(context.gate_open);
    EXPECT_EQ(out[0], 0.0f);
    // The fade-in takes 384 samples, or 8 ms. At sample 192 the factor is 0.5, and at 384 it
    // reaches 1.
    for (std::size_t i = 1; i <= 384; ++i) {
        ASSERT_NEAR(out[i], level * smoothstep(static_cast<float>(i) / 384.0f), 1e-6f) << i;
    }
    for (std::size_t i = 385; i < kN; ++i) {
        ASSERT_EQ(out[i], level) << i;
    }
    EXPECT_EQ(gate.state(), NoiseGate::State::Open);
}

TEST_F(GateFixture, HysteresisKeepsOpenGateOpenAtSeventyPercent) {
    for (int i = 0; i < 4; ++i) {
        run(0.2f);
    }
    ASSERT_EQ(gate.state(), NoiseGate::State::Open);
    // 300 blocks last 3 s, far longer than the 9600-sample hold. A gate that counted 0.07 as below
    // its closing level would have shut by then.
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(run(0.07f), constant(0.07f));
        ASSERT_TRUE(context.gate_open);
    }
    EXPECT_EQ(gate.state(), NoiseGate::State::Open);
}

TEST_F(GateFixture, HoldsThenFadesOutBelowCloseThreshold) {
    for (int i = 0; i < 4; ++i) {
        run(0.2f);
    }
    std::vector<float> out;
    for (int i = 0; i < 200; ++i) {
        const auto block = run(0.05f);
        out.insert(out.end(), block.begin(), block.end());
    }
    // Unchanged up to the end of the hold, then 384 fading samples, then silence.
    std::size_t unchanged = 0;
    // Exact comparison works because an open gate passes samples unaltered; the first different
    // sample marks the start of the fade.
    while (out[unchanged] == 0.05f) {
        ++unchanged;
    }
    std::size_t fading = 0;
    while (out[unchanged + fading] > 0.0f) {
        ASSERT_LT(out[unchanged + fading], 0.05f);
        ++fading;
    }
    EXPECT_EQ(fading, 383u);  // the 384th step reaches zero
    EXPECT_EQ(gate.state(), NoiseGate::State::Closed);
    EXPECT_FALSE(context.gate_open);
    // The hold itself lasts 9600 samples beyond the sample that started it.
    const std::size_t hold_start = unchanged - 9601;
    EXPECT_GT(hold_start, 0u);
    // The subtraction is unsigned, so a hold that was too short would wrap to a huge number and
    // fail this upper bound.
    EXPECT_LT(hold_start, 60u * kN);  // the envelope needs ~52 blocks to sink
}

TEST_F(GateFixture, NonFiniteThresholdKeepsGateShut) {
    threshold->store(std::numeric_limits<float>::quiet_NaN());
    for (int i = 0; i < 5; ++i) {
        run(0.3f);
    }
    EXPECT_EQ(gate.state(), NoiseGate::State::Closed);
    threshold->store(0.1f);
    // One block is enough to open once the threshold is valid: even from an empty envelope, 0.8 *
    // 0.3 = 0.24 is above 0.1.
    run(0.3f);
    EXPECT_EQ(gate.state(), NoiseGate::State::Open);
}

TEST(Compressor, SettlesOnTheKneeCurveAndFreezesWhileGateClosed) {
    Compressor compressor(std::make_shared<CompressorParams>());
    ProcessContext open;
    // 400 blocks, or 4 s, let the gain settle before it is compared with the static curve.
    for (int i = 0; i < 400; ++i) {
        auto block = constant(0.5f);
        compressor.process(block, open);
    }
    // -6 dBFS is 12 dB over the -18 dB threshold: 9 dB of reduction at ratio 4.
    const float over = 20.0f * std::log10(0.5f) + 18.0f;
    // The factor 0.75 is 1 - 1/4 for ratio 4. With 11.98 dB over the threshold the reduction is
    // 8.98 dB, a gain of about 0.356.
    EXPECT_NEAR(compressor.gain(), std::pow(10.0f, -0.75f * over / 20.0f), 1e-3f);

    const float gain = compressor.gain();
    const float envelope = compressor.envelope();
    ProcessContext closed;
    closed.gate_open = false;
    auto block = constant(0.01f);
    compressor.process(block, closed);
    EXPECT_EQ(compressor.gain(), gain);
    EXPECT_EQ(compressor.envelope(), envelope);
    // Freezing stops adaptation, not the gain: the quiet block is still multiplied by the held
    // value.
    EXPECT_FLOAT_EQ(block[0], 0.01f * gain);
}

TEST(Compressor, QuietSignalBelowKneeIsUntouched) {
    Compressor compressor(std::make_shared<CompressorParams>());
    ProcessContext context;
    for (int i = 0; i < 50; ++i) {
        auto block = constant(0.05f);  // -26 dBFS, below the knee
        compressor.process(block, context);
        // Exact equality requires a gain of exactly 1, with no rounding left by the conversion to
        // decibels and back.
        ASSERT_EQ(block, constant(0.05f));
    }
    EXPECT_EQ(compressor.gain(), 1.0f);
}

TEST(Compressor, NonFiniteParamsFallBackToDefaults) {
    auto broken = std::make_shared<CompressorParams>(CompressorParams{
        std::numeric_limits<float>::quiet_NaN(), 0.0f, std::numeric_limits<float>::infinity(),
        std::numeric_limits<float>::quiet_NaN()});
    Compressor compressor(broken);
    ProcessContext context;
    for (int i = 0; i < 20; ++i) {
        auto block = constant(0.5f);
        compressor.process(block, context);
        for (float x : block) {
            ASSERT_TRUE(std::isfinite(x));
        }
    }
    EXPECT_TRUE(std::isfinite(compressor.gain()));
    // A gain below 1 shows that the compressor still works on usable settings and has not simply
    // switched itself off.
    EXPECT_LT(compressor.gain(), 1.0f);
}

// One input block and the gain expected after it, starting from a gain of 1.
struct AgcCase {
    const char* name;
    float rms;
    bool gate_open;
    float expected_gain;
};

// The wanted gain is 0.1 / rms, limited to between 0.5 and 31.62 (30 dB). An rms of 0.002 asks for
// 50, is limited to 31.62 and moves 0.5 % of the way, to about 1.153. An rms of 0.5 asks for 0.2,
// is limited to 0.5 and moves 10 % of the way, to 0.95.
TEST(AutoGain, AdaptsOnlyOnVoicedBlocksAtItsRates) {
    const AgcCase cases[] = {
        {"below 0.001 keeps gain", 0.0009f, true, 1.0f},
        {"quiet voiced raises by 0.5%", 0.002f, true, 1.0f + (31.622776f - 1.0f) * 0.005f},
        {"loud lowers by 10%", 0.5f, true, 1.0f + (0.5f - 1.0f) * 0.1f},
        {"closed gate freezes", 0.5f, false, 1.0f},
    };
    for (const auto& c : cases) {
        // A new instance per case keeps one case's adaptation out of the next.
        AutoGain agc(make_f32(0.1f));
        ProcessContext context;
        context.gate_open = c.gate_open;
        auto block = constant(c.rms);
        agc.process(block, context);
        EXPECT_NEAR(agc.gain(), c.expected_gain, 1e-5f) << c.name;
        EXPECT_NEAR(context.agc_gain, c.expected_gain, 1e-5f) << c.name;
        // The ramp starts from the old gain.
        EXPECT_FLOAT_EQ(block[0], c.rms) << c.name;
    }
}

TEST(AutoGain, ClosedGateHoldsAdaptedGain) {
    AutoGain agc(make_f32(0.1f));
    ProcessContext open;
    auto loud = constant(0.5f);
    agc.process(loud, open);
    const float gain = agc.gain();
    ProcessContext closed;
    closed.gate_open = false;
    auto block = constant(0.002f);
    agc.process(block, closed);
    EXPECT_EQ(agc.gain(), gain);
    // The quiet block would raise the gain if the gate were open. Held at 0.95, it gives 0.0019 at
    // sample 100 with no ramp.
    EXPECT_FLOAT_EQ(block[100], 0.002f * gain);
}

TEST(GainStage, UnitGainIsBitExactAndBrokenGainPassesThrough) {
    const std::vector<float> input = {0.1f, -0.3333333f, 1e-30f, 0.7f};
    // The second value is the next float above 1, which has to count as unity. Multiplying by it
    // could alter the last bit of a sample, and the byte comparison below would show that.
    for (float gain : {1.0f, 1.0f + 1e-7f, std::numeric_limits<float>::quiet_NaN(),
                       std::numeric_limits<float>::infinity()}) {
        GainStage stage;
        ProcessContext context;
        context.gain = gain;
        auto block = input;
        stage.process(block, context);
        EXPECT_EQ(std::memcmp(block.data(), input.data(), input.size() * sizeof(float)), 0) << gain;
    }
    GainStage stage;
    ProcessContext context;
    context.gain = 0.5f;
    auto block = input;
    stage.process(block, context);
    EXPECT_FLOAT_EQ(block[0], 0.05f);
}

// The peak needs a gain of 0.95 / 1.9 = 0.5. At index 0 there are no earlier samples to ramp over,
// so the gain drops at once; the next sample is still near 0.5 * 0.5, with a little room for
// release.
TEST(Limiter, FirstSampleOverJumpsAtOnce) {
    Limiter limiter;
    ProcessContext context;
    auto block = constant(0.5f);
    block[0] = 1.9f;
    limiter.process(block, context);
    EXPECT_FLOAT_EQ(block[0], 0.95f);
    EXPECT_NEAR(block[1], 0.25f, 1e-3f);
}

TEST(Limiter, LaterPeakRampsOverTheSamplesBeforeIt) {
    Limiter limiter;
    ProcessContext context;
    auto block = constant(0.5f);
    block[9] = 1.9f;
    limiter.process(block, context);
    const float target = 0.95f / 1.9f;
    for (std::size_t i = 0; i < 9; ++i) {
        // The ramp finishes one sample before the peak: index 0 has a gain of about 0.944 and
        // index 8 already has 0.5, so the peak meets the full reduction.
        EXPECT_NEAR(block[i], 0.5f * (1.0f + (target - 1.0f) * (i + 1) / 9.0f), 1e-6f) << i;
    }
    EXPECT_FLOAT_EQ(block[9], 0.95f);
}

TEST(Limiter, NothingLeavesAboveCeiling) {
    Limiter limiter;
    ProcessContext context;
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(), 1e30f, -5.0f};
    // One limiter runs through all 50 frames, so a gain spoiled by a special value would show up
    // in the frames after it.
    for (int frame = 0; frame < 50; ++frame) {
        std::vector<float> block(kN);
        for (std::size_t i = 0; i < kN; ++i) {
            block[i] = 3.0f * std::sin(0.05f * static_cast<float>(i + frame * kN));
        }
        // Each special value comes round ten times, and the step of 37 puts it at a different
        // place in the block each time.
        block[(frame * 37) % kN] = specials[frame % 5];
        limiter.process(block, context);
        for (float x : block) {
            ASSERT_TRUE(std::isfinite(x));
            ASSERT_LE(std::fabs(x), 0.95f);
        }
        ASSERT_TRUE(std::isfinite(limiter.gain()));
    }
}

}  // namespace
}  // namespace audio::processor
