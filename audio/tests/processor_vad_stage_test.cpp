// The voice-activity stage over a scripted model and a scripted clock.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "audio/processor/vad.hpp"

namespace audio::processor {
namespace {

using namespace std::chrono_literals;

struct Script {
    float probability = 0.0f;
    int calls = 0;
    int resets = 0;
};

class ScriptedModel final : public VadModel {
  public:
    explicit ScriptedModel(std::shared_ptr<Script> script) : script_(std::move(script)) {}
    float process(std::span<const float, kVadModelFrame>) override {
        ++script_->calls;
        return script_->probability;
    }
    void reset() override { ++script_->resets; }

  private:
    std::shared_ptr<Script> script_;
};

struct VadFixture : ::testing::Test {
    std::shared_ptr<Script> script = std::make_shared<Script>();
    SharedFlag flag = make_flag(false);
    std::chrono::steady_clock::time_point now{};
    VadStage stage{std::make_unique<ScriptedModel>(script), flag, [this] { return now; }};
    ProcessContext context;

    // One 10 ms block with the given upstream state; the clock moves 10 ms first.
    void block(float vad_prob = 1.0f, bool gate_open = true) {
        now += 10ms;
        std::vector<float> samples(480, 0.1f);
        context = {};
        context.vad_prob = vad_prob;
        context.gate_open = gate_open;
        stage.process(samples, context);
        for (float x : samples) {
            ASSERT_EQ(x, 0.1f);  // the stage never changes the sound
        }
    }
};

TEST_F(VadFixture, FirstBlockBuffersSecondRunsModelOnce) {
    script->probability = 0.9f;
    block();
    EXPECT_EQ(stage.buffered(), 480u);
    EXPECT_EQ(script->calls, 0);
    EXPECT_FALSE(context.speaking);  // decision follows the lowered flag
    block();
    EXPECT_EQ(script->calls, 1);
    EXPECT_EQ(stage.buffered(), 192u);
    EXPECT_TRUE(context.speaking);
    EXPECT_TRUE(flag->load());
}

TEST_F(VadFixture, ModelRunsOnFiveOfEightBlocks) {
    for (int i = 0; i < 80; ++i) {
        block();
        ASSERT_LT(stage.buffered(), 1536u);
    }
    EXPECT_EQ(script->calls, 50);
}

TEST_F(VadFixture, ActivityNeedsProbabilityAtLeastPointOneAndOpenGate) {
    struct Case {
        float vad_prob;
        bool gate_open;
        std::size_t buffered;
    };
    for (const Case c : {Case{0.1f, true, 480u}, Case{0.0999f, true, 0u}, Case{1.0f, false, 0u}}) {
        stage.reset();
        block(c.vad_prob, c.gate_open);
        EXPECT_EQ(stage.buffered(), c.buffered) << c.vad_prob << " " << c.gate_open;
    }
}

TEST_F(VadFixture, ProbabilityOfExactlyHalfIsVoiced) {
    script->probability = 0.5f;
    block();
    block();
    EXPECT_TRUE(context.speaking);
    stage.reset();
    script->probability = 0.4999f;
    block();
    block();
    EXPECT_FALSE(context.speaking);
}

TEST_F(VadFixture, SpeakingFallsOnSixteenthInactiveFrameAndFlagAfterMinimum) {
    script->probability = 0.9f;
    block();
    block();  // raised here
    ASSERT_TRUE(flag->load());
    const auto raised = now;
    script->probability = 0.0f;
    for (int i = 1; i <= 15; ++i) {
        block(1.0f, false);
        ASSERT_TRUE(context.speaking) << i;
        ASSERT_FALSE(context.speech_ended) << i;
    }
    block(1.0f, false);
    EXPECT_FALSE(context.speaking);
    EXPECT_TRUE(context.speech_ended);
    EXPECT_TRUE(flag->load());          // only 160 ms since raising: held to 1.5 s
    EXPECT_EQ(stage.buffered(), 192u);  // nothing buffered with the gate closed

    while (now - raised <= 1500ms) {
        ASSERT_TRUE(flag->load());
        block(1.0f, false);
        ASSERT_FALSE(context.speech_ended);
    }
    EXPECT_FALSE(flag->load());
    EXPECT_GT(now - raised, 1500ms);
    EXPECT_LE(now - raised, 1510ms);
}

TEST_F(VadFixture, FlagFallsWithSpeakingWhenMinimumHasPassed) {
    script->probability = 0.9f;
    for (int i = 0; i < 200; ++i) {
        block();
    }
    ASSERT_TRUE(flag->load());
    for (int i = 1; i <= 16; ++i) {
        block(0.0f, true);
    }
    EXPECT_TRUE(context.speech_ended);
    EXPECT_FALSE(flag->load());
}

TEST_F(VadFixture, RaisedFlagRenewsHangoverWhileActive) {
    script->probability = 0.9f;
    block();
    block();
    script->probability = 0.0f;     // the model now says no, but blocks without a result
    for (int i = 0; i < 40; ++i) {  // follow the raised flag
        block();
    }
    // Within 40 blocks some had no model result and renewed the hangover, but the model's
    // negative results alone would have ended speaking after 15; the flag keeps it up.
    EXPECT_TRUE(context.speaking);
}

TEST_F(VadFixture, ResetClearsEverythingAndLowersFlag) {
    script->probability = 0.9f;
    block();
    block();
    ASSERT_TRUE(flag->load());
    stage.reset();
    EXPECT_FALSE(flag->load());
    EXPECT_EQ(stage.buffered(), 0u);
    EXPECT_EQ(script->resets, 1);
    block();
    EXPECT_FALSE(context.speaking);
    EXPECT_EQ(stage.buffered(), 480u);
}

}  // namespace
}  // namespace audio::processor
