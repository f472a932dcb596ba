// The microphone's denoiser: the suppressor's sound, and a voice probability that needs both
// the suppressor's figure and the speech model; then the real chain on steady noise.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "audio/processor/stages.hpp"
#include "audio/processor/voice_chain.hpp"

namespace audio::processor {
namespace {

struct Script {
    float suppressor = 0.0f;
    float model = 0.0f;
    std::vector<float> last_model_frame;
};

class ScriptedSuppressor final : public Denoiser {
  public:
    explicit ScriptedSuppressor(std::shared_ptr<Script> script) : script_(std::move(script)) {}
    float process(std::span<const float, kDenoiserFrame> input,
                  std::span<float, kDenoiserFrame> output) override {
        for (std::size_t i = 0; i < kDenoiserFrame; ++i) {
            output[i] = 0.25f * input[i];
        }
        return script_->suppressor;
    }

  private:
    std::shared_ptr<Script> script_;
};

class ScriptedModel final : public VadModel {
  public:
    explicit ScriptedModel(std::shared_ptr<Script> script) : script_(std::move(script)) {}
    float process(std::span<const float, kVadModelFrame> frame) override {
        script_->last_model_frame.assign(frame.begin(), frame.end());
        return script_->model;
    }
    void reset() override {}

  private:
    std::shared_ptr<Script> script_;
};

struct VoiceDenoiserFixture : ::testing::Test {
    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::unique_ptr<Denoiser> denoiser = make_voice_denoiser(
        std::make_unique<ScriptedSuppressor>(script), std::make_unique<ScriptedModel>(script));
    std::array<float, kDenoiserFrame> output{};

    float frame(float pcm = 16000.0f) {
        std::array<float, kDenoiserFrame> input;
        input.fill(pcm);
        return denoiser->process(input, output);
    }
    // The model runs on at least one of any two frames, so two frames bring its latest figure.
    float settled() {
        frame();
        return frame();
    }
};

TEST_F(VoiceDenoiserFixture, NoVoiceWhileTheSuppressorLearnsTheNoise) {
    script->suppressor = 0.9f;
    script->model = 0.9f;
    for (std::size_t i = 0; i < kDenoiserStartFrames; ++i) {
        ASSERT_EQ(frame(), 0.0f) << "frame " << i;
        ASSERT_EQ(output[0], 4000.0f);  // the suppressor's sound all along
    }
    EXPECT_FLOAT_EQ(frame(), 0.9f);
}

TEST_F(VoiceDenoiserFixture, NeedsBothTheSuppressorAndTheModel) {
    for (std::size_t i = 0; i < kDenoiserStartFrames; ++i) {
        frame();
    }
    struct Case {
        float suppressor, model, expected;
    };
    const Case cases[] = {
        {0.12f, 1.0f, 0.0f},   // the suppressor's figure in steady broadband noise
        {0.15f, 1.0f, 0.0f},   // its top of no voice
        {0.325f, 1.0f, 0.5f},  // half way to sure
        {0.5f, 1.0f, 1.0f},    // sure
        {0.95f, 0.4f, 0.4f},   // the model's doubt stays
        {0.3f, 0.0f, 0.0f},    // a chord: the suppressor hears something, the model no speech
        {0.01f, 1.0f, 0.0f},   // rumble: the model hears speech, the suppressor nothing
        {std::numeric_limits<float>::quiet_NaN(), 1.0f, 0.0f},
    };
    for (const auto& c : cases) {
        script->suppressor = c.suppressor;
        script->model = c.model;
        EXPECT_NEAR(settled(), c.expected, 1e-5f) << c.suppressor << " x " << c.model;
    }
}

TEST_F(VoiceDenoiserFixture, ModelHearsTheUnprocessedSoundInFullScale) {
    for (int i = 0; i < 10; ++i) {
        frame(16383.5f);
    }
    ASSERT_EQ(script->last_model_frame.size(), kVadModelFrame);
    for (float x : script->last_model_frame) {
        ASSERT_NEAR(x, 0.5f, 1e-3f);  // 16-bit range back to -1..1, past the low-pass
    }
}

TEST(VoiceDenoiser, MissingPartMakesNone) {
    auto script = std::make_shared<Script>();
    EXPECT_EQ(make_voice_denoiser(nullptr, std::make_unique<ScriptedModel>(script)), nullptr);
    EXPECT_EQ(make_voice_denoiser(std::make_unique<ScriptedSuppressor>(script), nullptr), nullptr);
}

// A reset builds a fresh suppressor, which must learn the noise again.
TEST(VoiceDenoiser, DenoiseStageResetStartsLearningAgain) {
    auto script = std::make_shared<Script>();
    script->suppressor = 0.9f;
    script->model = 0.9f;
    DenoiseStage stage([script] {
        return make_voice_denoiser(std::make_unique<ScriptedSuppressor>(script),
                                   std::make_unique<ScriptedModel>(script));
    });
    auto run = [&] {
        std::vector<float> samples(480, 0.3f);
        ProcessContext context;
        stage.process(samples, context);
        return context.vad_prob;
    };
    // The stage's own warm-up frame counts as the first of the start.
    for (std::size_t i = 1; i < kDenoiserStartFrames; ++i) {
        ASSERT_EQ(run(), 0.0f);
    }
    EXPECT_FLOAT_EQ(run(), 0.9f);
    stage.reset();
    EXPECT_EQ(run(), 0.0f);
}

// Pink noise (Paul Kellet's filter over white noise) at the given RMS.
std::vector<float> pink_noise(std::size_t samples, double rms) {
    std::mt19937 rng(5);
    std::normal_distribution<double> white(0.0, 1.0);
    double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
    std::vector<double> raw(samples);
    double power = 0.0;
    for (double& x : raw) {
        const double w = white(rng);
        b0 = 0.99886 * b0 + w * 0.0555179;
        b1 = 0.99332 * b1 + w * 0.0750759;
        b2 = 0.96900 * b2 + w * 0.1538520;
        b3 = 0.86650 * b3 + w * 0.3104856;
        b4 = 0.55000 * b4 + w * 0.5329522;
        b5 = -0.7616 * b5 - w * 0.0168980;
        x = b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362;
        b6 = w * 0.115926;
        power += x * x;
    }
    const double gain = rms / std::sqrt(power / double(samples));
    std::vector<float> out(samples);
    for (std::size_t i = 0; i < samples; ++i) {
        out[i] = static_cast<float>(raw[i] * gain);
    }
    return out;
}

// The real chain (WebRTC suppressor, our model, the default gate threshold) in a room with
// steady pink noise well above the gate: nobody speaks, so the shared flag stays down.
TEST(VoiceChain, SteadyNoiseIsNotSpeech) {
    InputControls controls(0.005f, 1.0f);
    auto speaking = make_flag(false);
    auto now = std::make_shared<std::chrono::steady_clock::time_point>();
    VoiceChainParts parts;
    parts.clock = [now] { return *now; };
    auto chain = build_voice_input_chain(controls, speaking, std::move(parts));

    const std::size_t frames = 800;
    const auto noise = pink_noise(frames * 480, std::pow(10.0, -30.0 / 20.0));
    std::size_t raised = 0, gate_open = 0;
    for (std::size_t f = 0; f < frames; ++f) {
        *now += std::chrono::milliseconds(10);
        std::vector<float> frame(noise.begin() + f * 480, noise.begin() + (f + 1) * 480);
        ProcessContext context = frame_context(controls);
        chain.process(frame, context);
        if (f >= 100) {
            raised += speaking->load();
            gate_open += context.gate_open;
        }
    }
    EXPECT_GT(gate_open, (frames - 100) * 9 / 10);  // the noise alone keeps the gate open
    EXPECT_LE(raised, (frames - 100) / 50) << "speaking flag raised on " << raised << " frames";
}

}  // namespace
}  // namespace audio::processor
