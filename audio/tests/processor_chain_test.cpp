// The whole chain "voice_input": stage order, the noise-suppression stage's contract with its
// denoiser, and non-finite input against the real WebRTC suppressor.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "audio/processor/stages.hpp"
#include "audio/processor/voice_chain.hpp"

namespace audio::processor {
namespace {

// The record shared by a test, the factory from scripted() and every denoiser that factory makes.
// The test sets probability and output before a call and reads made and inputs afterwards. Because
// it is held by shared pointer, it survives the replacement of a denoiser on reset, which lets the
// counts run across instances.
struct DenoiserLog {
    int made = 0;
    std::vector<std::vector<float>> inputs;  // per call, across every instance
    float probability = 0.7f;
    float output = 1000.0f;  // in 16-bit range
};

class ScriptedDenoiser final : public Denoiser {
  public:
    explicit ScriptedDenoiser(std::shared_ptr<DenoiserLog> log) : log_(std::move(log)) {}
    float process(std::span<const float, kDenoiserFrame> input,
                  std::span<float, kDenoiserFrame> output) override {
        // The input is copied, since the span is only a view of the caller's samples. The output
        // does not depend on it, so any scaling seen in a test comes from the stage.
        log_->inputs.emplace_back(input.begin(), input.end());
        std::fill(output.begin(), output.end(), log_->output);
        return log_->probability;
    }

  private:
    std::shared_ptr<DenoiserLog> log_;
};

// Each call of the returned factory counts one more instance, which is how the tests notice that a
// reset builds a new denoiser. The lambda holds its own reference to the log.
DenoiserFactory scripted(const std::shared_ptr<DenoiserLog>& log) {
    return [log] {
        ++log->made;
        return std::make_unique<ScriptedDenoiser>(log);
    };
}

// Replaces the trained model with a steady "speech" answer, so chain tests do not depend on what
// the model makes of a synthetic tone.
class ConstantModel final : public VadModel {
  public:
    float process(std::span<const float, kVadModelFrame>) override { return 0.9f; }
    void reset() override {}
};

TEST(DenoiseStage, WarmsUpOnSilenceScalesToPcmAndReportsProbability) {
    auto log = std::make_shared<DenoiserLog>();
    DenoiseStage stage(scripted(log));
    ASSERT_EQ(log->made, 1);
    // One input is already logged before any process() call: the constructor has run a silent
    // frame through the new denoiser.
    ASSERT_EQ(log->inputs.size(), 1u);
    EXPECT_EQ(log->inputs[0], std::vector<float>(480, 0.0f));

    std::vector<float> frame(480, 0.5f);
    ProcessContext context;
    stage.process(frame, context);
    // Samples are scaled to the 16-bit range on the way in, 0.5 becoming 16383.5, and scaled back
    // on the way out, 1000 becoming about 0.0305.
    EXPECT_FLOAT_EQ(log->inputs[1][0], 0.5f * 32767.0f);
    EXPECT_FLOAT_EQ(frame[0], 1000.0f / 32767.0f);
    EXPECT_FLOAT_EQ(context.vad_prob, 0.7f);

    log->output = 40000.0f;  // beyond 16-bit range: clamped to 1
    // A NaN probability must reach the context as 0, so later stages read it as no speech.
    log->probability = std::numeric_limits<float>::quiet_NaN();
    stage.process(frame, context);
    EXPECT_EQ(frame[479], 1.0f);
    EXPECT_EQ(context.vad_prob, 0.0f);

    stage.reset();
    EXPECT_EQ(log->made, 2);
    // The last logged input is silence again, which shows that the replacement denoiser was warmed
    // up too and not merely created.
    EXPECT_EQ(log->inputs.back(), std::vector<float>(480, 0.0f));
}

// Pins the order by name. ResetReturnsToInitialState reaches stages by index, so a change of order
// here has to be carried over there.
TEST(VoiceChain, StagesInOrder) {
    InputControls controls(0.01f, 1.0f);
    auto chain = build_voice_input_chain(controls, make_flag(), {});
    EXPECT_EQ(chain.name(), "voice_input");
    const char* names[] = {"denoise", "meter_denoised", "gate",           "compressor", "agc",
                           "gain",    "clamp",          "meter_pipeline", "vad"};
    ASSERT_EQ(chain.size(), 9u);
    for (std::size_t i = 0; i < 9; ++i) {
        EXPECT_EQ(chain.stage(i).name(), names[i]);
    }
}

std::vector<float> tone(std::size_t frame, float amplitude) {
    std::vector<float> out(480);
    for (std::size_t i = 0; i < 480; ++i) {
        // Time comes from the absolute sample index, so consecutive frames join without a jump:
        // frame 1 starts at 480 / 48000 = 0.01 s.
        const double t = double(frame * 480 + i) / 48000.0;
        out[i] = amplitude *
                 float(std::sin(2 * M_PI * 220 * t) * (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t)));
    }
    return out;
}

// One bad sample (or a burst of them) must not silence the microphone for the rest of the run.
TEST(VoiceChain, NonFiniteSamplesDoNotPoisonTheRealChain) {
    InputControls controls(0.01f, 1.0f);
    controls.gate_threshold->store(0.01f);
    // Only the activity model is replaced; the denoiser is left unset so that the real suppressor
    // takes part.
    VoiceChainParts parts;
    parts.vad_model = std::make_unique<ConstantModel>();
    auto chain = build_voice_input_chain(controls, make_flag(), std::move(parts));

    const float bad[] = {std::numeric_limits<float>::quiet_NaN(),
                         std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity()};
    double late_energy = 0.0;
    for (std::size_t f = 0; f < 300; ++f) {
        auto frame = tone(f, 0.8f);
        // Three frames in a row get two bad samples each: NaN and -inf, then +inf and NaN, then
        // -inf and +inf. Each kind thus appears at both positions.
        if (f >= 100 && f < 103) {
            frame[17] = bad[f - 100];
            frame[300] = bad[(f + 1) % 3];
        }
        ProcessContext context = frame_context(controls);
        chain.process(frame, context);
        for (float x : frame) {
            ASSERT_TRUE(std::isfinite(x)) << "frame " << f;
            ASSERT_LE(std::fabs(x), 0.95f) << "frame " << f;
        }
        ASSERT_TRUE(std::isfinite(context.vad_prob));
        ASSERT_TRUE(std::isfinite(context.agc_gain));
        ASSERT_TRUE(std::isfinite(context.denoised_level));
        // Energy is summed over frames 200 to 299 only, well after the last bad frame, 102, so the
        // chain has had time to recover.
        if (f >= 200) {
            for (float x : frame) {
                late_energy += double(x) * x;
            }
        }
    }
    // Finite output alone would also be met by permanent silence. The mean square over 48000
    // samples must exceed 1e-4, an RMS of 0.01.
    EXPECT_GT(late_energy / (100 * 480), 1e-4);
}

TEST(VoiceChain, LoudInputNeverLeavesAboveCeiling) {
    InputControls controls(0.01f, 1.0f);
    // Doubling a tone that already reaches full scale gives the limiter real work to do.
    controls.gain.store(2.0f);
    VoiceChainParts parts;
    parts.vad_model = std::make_unique<ConstantModel>();
    auto chain = build_voice_input_chain(controls, make_flag(), std::move(parts));
    for (std::size_t f = 0; f < 200; ++f) {
        auto frame = tone(f, 1.0f);
        ProcessContext context = frame_context(controls);
        chain.process(frame, context);
        for (float x : frame) {
            ASSERT_LE(std::fabs(x), 0.95f);
        }
        ASSERT_LE(context.pipeline_level, 1.0f);
    }
}

TEST(VoiceChain, ResetReturnsToInitialState) {
    auto log = std::make_shared<DenoiserLog>();
    InputControls controls(0.01f, 1.0f);
    auto speaking = make_flag();
    VoiceChainParts parts;
    parts.denoiser = scripted(log);
    parts.vad_model = std::make_unique<ConstantModel>();
    auto chain = build_voice_input_chain(controls, speaking, std::move(parts));
    // The scripted denoiser replaces the 0.3 input, so the stages after it see a constant 1000 /
    // 32767, about 0.03.
    for (int f = 0; f < 20; ++f) {
        std::vector<float> frame(480, 0.3f);
        ProcessContext context = frame_context(controls);
        chain.process(frame, context);
    }
    // Without this check the flag test after the reset would also pass if speech had never been
    // detected.
    ASSERT_TRUE(speaking->load());
    chain.reset();
    EXPECT_FALSE(speaking->load());
    EXPECT_EQ(log->made, 2);
    // A cast to a reference throws if another type sits at this index, so a changed stage order
    // cannot go unnoticed.
    auto& gate = dynamic_cast<NoiseGate&>(chain.stage(2));
    EXPECT_EQ(gate.state(), NoiseGate::State::Closed);
    EXPECT_EQ(dynamic_cast<Compressor&>(chain.stage(3)).gain(), 1.0f);
    EXPECT_EQ(dynamic_cast<AutoGain&>(chain.stage(4)).gain(), 1.0f);
    EXPECT_EQ(dynamic_cast<Limiter&>(chain.stage(6)).gain(), 1.0f);
}

}  // namespace
}  // namespace audio::processor
