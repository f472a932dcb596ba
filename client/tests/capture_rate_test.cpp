/*
 * Replays timed sequences of loss reports and keyframe requests against a screen session and
 * compares the capture level, 0 to 2, after each step. The sequences are plain data put together
 * by small helpers, and one loop runs them, with a new harness for each so that no streak or calm
 * period leaks into the next. Time comes from the harness's clock, which the tests advance
 * themselves, so steps must be listed in time order. The other tests check the interval
 * arithmetic, the log lines and the figures kept while nothing is shared.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "client/capture_rate.hpp"
#include "log_capture.hpp"
#include "screen_fixture.hpp"

namespace client {
namespace {

using namespace std::chrono_literals;
using testing::ScreenHarness;
using video::Quality;

TEST(CaptureInterval, FollowsTheLevelFactorOfEachFrameRate) {
    struct Case {
        Quality quality;
        int level;
        std::int64_t nanoseconds;
    };
    // Level 1 stretches the interval by 4/3 and level 2 doubles it, starting from the already
    // truncated base: 16'666'666 * 4 / 3 gives 22'222'221, and 16'666'666 * 2 gives 33'333'332
    // rather than the 33'333'333 of a true thirtieth of a second.
    const Case cases[] = {
        {Quality::Q720p30, 0, 33'333'333},  {Quality::Q720p30, 1, 44'444'444},
        {Quality::Q720p30, 2, 66'666'666},  {Quality::Q1080p60, 0, 16'666'666},
        {Quality::Q1080p60, 1, 22'222'221}, {Quality::Q1080p60, 2, 33'333'332},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(capture_interval(c.level, c.quality).count(), c.nanoseconds)
            << video::quality_label(c.quality) << " level " << c.level;
    }
}

// One step of a rate sequence: at `at` after the share started, a feedback report with
// `loss` (or a keyframe request when `keyframe`), then the level expected.
struct Step {
    std::chrono::milliseconds at;
    float loss;
    int level;
    // Defaulted so that a three-value initialiser means a feedback report.
    bool keyframe = false;
};

Step key(std::chrono::milliseconds at, int level) {
    return {at, 0.0F, level, true};
}

struct Sequence {
    std::string name;
    std::vector<Step> steps;
};

// The level reaching 1 on sustained loss three seconds in, as several sequences start.
std::vector<Step> raised_at_3s() {
    return {{2000ms, 0.1F, 0}, {2500ms, 0.1F, 0}, {3000ms, 0.1F, 1}};
}

std::vector<Step> then(std::vector<Step> first, const std::vector<Step>& more) {
    first.insert(first.end(), more.begin(), more.end());
    return first;
}

// Both ends are included, and the last entry of `levels` holds for the remaining steps, so
// `levels` must not be empty. From 2000 ms by 500 ms with {0, 0, 1, 1, 1, 1, 2}, the level
// expected from 5000 ms on is 2.
std::vector<Step> every(std::chrono::milliseconds from, std::chrono::milliseconds to,
                        std::chrono::milliseconds step, float loss, std::vector<int> levels) {
    std::vector<Step> steps;
    std::size_t i = 0;
    for (auto at = from; at <= to; at += step, ++i) {
        steps.push_back({at, loss, levels[std::min(i, levels.size() - 1)]});
    }
    return steps;
}

TEST(CaptureRate, FollowsTheViewersLinks) {
    // Three medium reports in a row raise the level, but no sooner than 2 s after the start or the
    // last rise. In the last sequence the level rises at 3000 ms; the third report after that, at
    // 4500 ms, is too early, and the one at 5000 ms raises it again.
    const std::vector<Sequence> sequences = {
        {"medium loss counts only from 2 s after the start",
         {{500ms, 0.1F, 0}, {1000ms, 0.1F, 0}, {1500ms, 0.1F, 0}, {2000ms, 0.1F, 1}}},
        {"a report of 0.6 resets the streak",
         {{2000ms, 0.1F, 0},
          {2500ms, 0.1F, 0},
          {3000ms, 0.6F, 0},
          {3500ms, 0.1F, 0},
          {4000ms, 0.1F, 0},
          {4500ms, 0.1F, 1}}},
        {"a report of 0.6 leaves the calm period running",
         then(raised_at_3s(), {{3500ms, 0.01F, 1}, {6000ms, 0.6F, 1}, {8500ms, 0.01F, 0}})},
        {"0.05 interrupts the calm period, 0.02 extends it",
         then(raised_at_3s(), {{3500ms, 0.02F, 1},
                               {6000ms, 0.05F, 1},
                               {7000ms, 0.02F, 1},
                               {9000ms, 0.02F, 1},
                               {11900ms, 0.02F, 1},
                               {12000ms, 0.02F, 0}})},
        {"calm steps down one level per 5 s",
         then(then(raised_at_3s(), {{5000ms, 0.1F, 1}, {5500ms, 0.1F, 1}, {6000ms, 0.1F, 2}}),
              {{6500ms, 0.0F, 2}, {11500ms, 0.0F, 1}, {12000ms, 0.0F, 1}, {16500ms, 0.0F, 0}})},
        {"four keyframe requests within 5 s raise the level once",
         {key(2000ms, 0), key(3000ms, 0), key(4000ms, 0), key(5000ms, 1), key(5500ms, 1)}},
        {"requests older than 4 whole seconds do not count",
         {key(0ms, 0), key(2000ms, 0), key(4000ms, 0), key(5000ms, 0), key(5100ms, 1)}},
        {"recovery waits 30 s after a rise caused by keyframe requests",
         then({key(2000ms, 0), key(3000ms, 0), key(4000ms, 0), key(5000ms, 1)},
              then(every(6000ms, 34900ms, 1000ms, 0.0F, {1}), {{35000ms, 0.0F, 0}}))},
        {"the level stays within 0 and 2",
         then(every(2000ms, 20000ms, 500ms, 0.2F, {0, 0, 1, 1, 1, 1, 2}),
              every(20500ms, 60000ms, 500ms, 0.0F,
                    {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0}))},
    };
    for (const Sequence& sequence : sequences) {
        SCOPED_TRACE(sequence.name);
        ScreenHarness harness;
        harness.handle(ScreenCommand::StartShare{0, Quality::Q720p30});
        ASSERT_TRUE(harness.session().sharing());
        const SteadyInstant started = harness.clock.now();
        for (const Step& step : sequence.steps) {
            // Offsets count from the share start, so the clock moves by what is left to reach this
            // step.
            harness.clock.advance(started + step.at - harness.clock.now());
            if (step.keyframe) {
                harness.handle(ScreenCommand::KeyframeRequested{9});
            } else {
                harness.handle(ScreenCommand::StreamFeedback{step.loss, 30.0F, 1});
            }
            const int level = harness.session().share()->rate.level;
            EXPECT_EQ(level, step.level) << "at " << step.at.count() << " ms";
            constexpr std::uint32_t PERCENT[] = {100, 75, 50};
            // Must stop the test here, as the level is used as an index into PERCENT.
            ASSERT_TRUE(level >= 0 && level <= 2);
            EXPECT_EQ(harness.stats.capture_rate_percent->load(), PERCENT[level]);
        }
    }
}

TEST(CaptureRate, ChangesAreLogged) {
    video::LogCapture log({"client::screen"});
    ScreenHarness harness;
    harness.handle(ScreenCommand::StartShare{0, Quality::Q720p30});
    harness.clock.advance(2s);
    for (int i = 0; i < 3; ++i) {
        harness.handle(ScreenCommand::StreamFeedback{0.125F, 30.0F, 1});
    }
    // Puts 2 s between the two rises. The first came from three reports at one instant, as the
    // streak counts reports and not time.
    harness.clock.advance(2s);
    for (int i = 0; i < 4; ++i) {
        harness.handle(ScreenCommand::KeyframeRequested{9});
    }
    // Goes past the 30 s hold that follows a keyframe rise. The next report starts the calm period
    // and the one 5 s later ends it, one level down.
    harness.clock.advance(31s);
    harness.handle(ScreenCommand::StreamFeedback{0.0F, 30.0F, 1});
    harness.clock.advance(5s);
    harness.handle(ScreenCommand::StreamFeedback{0.0F, 30.0F, 1});
    EXPECT_TRUE(log.contains(
        "info Viewer loss 12.5% sustained — reducing capture to 75% fps (clarity preserved)"));
    EXPECT_TRUE(log.contains(
        "info 📺 Viewer repeatedly requesting keyframes — reducing capture to 50% fps"));
    EXPECT_EQ(log.count_starting_with("info 📺 Viewer requested keyframe — forcing IDR"), 4U);
    EXPECT_TRUE(log.contains("info Viewer link recovered — restoring capture to 75% fps"));
}

TEST(CaptureRate, FeedbackWhileNotSharingStillUpdatesTheFigures) {
    ScreenHarness harness;
    harness.handle(ScreenCommand::StreamFeedback{0.25F, 41.5F, 3});
    EXPECT_FLOAT_EQ(harness.stats.viewer_loss_percent->load(), 25.0F);
    EXPECT_FLOAT_EQ(harness.stats.rtt_ms->load(), 41.5F);
    EXPECT_EQ(harness.stats.viewers->load(), 3U);
    // Without a share, even 25% loss leaves the rate at 100.
    EXPECT_EQ(harness.stats.capture_rate_percent->load(), 100U);
    harness.handle(ScreenCommand::KeyframeRequested{9});
    EXPECT_TRUE(harness.net_commands().empty());
}

}  // namespace
}  // namespace client
