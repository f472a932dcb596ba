// The jitter target's adaptation, the per-peer jitter estimate and the peak limiter.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "audio/jitter_buffer.hpp"

namespace {

using audio::transport::Clock;
using audio::transport::JitterTarget;
using audio::transport::PeakLimiter;
using audio::transport::PeerJitterBuffer;
using std::chrono::milliseconds;

// One 10 ms frame at 48 kHz. Most tests here look at counts and times, so a constant finite value
// is enough.
const std::vector<float> kFrame(480, 0.1f);

TEST(PlaybackJitterTarget, EventsRaiseTheTargetWithinItsCaps) {
    struct Case {
        const char* what;
        int conceals;
        int underruns;
        float expected_ms;
        float expected_floor_ms;
    };
    // The target starts at 10 ms. One underrun makes it 20 and sets the floor to three quarters of
    // that, 15. Ten concealed frames and three underruns would add 50 + 30 = 80 ms, but the cap
    // lets 40 through: target 50, floor 37.5.
    const Case cases[] = {
        {"one concealed frame adds 5 ms", 1, 0, 15.0f, 0.0f},
        {"one underrun adds 10 ms and raises the floor", 0, 1, 20.0f, 15.0f},
        {"the rise is capped at 40 ms per tick", 10, 3, 50.0f, 37.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        JitterTarget target;
        for (int i = 0; i < c.conceals; ++i) {
            target.note_conceal();
        }
        for (int i = 0; i < c.underruns; ++i) {
            target.note_underrun();
        }
        // Events only count up until the next adapt(), which is one tick. It turns them into a
        // rise and sets the counters back to zero, so no event is charged twice. The argument is
        // the network's jitter term, and 0 keeps it out of the result.
        target.adapt(0.0f);
        EXPECT_NEAR(target.target_ms(), c.expected_ms, 0.05f);
        EXPECT_NEAR(target.floor_ms(), c.expected_floor_ms, 0.05f);
        EXPECT_EQ(target.conceal_count(), 0u);
        EXPECT_EQ(target.underrun_count(), 0u);
    }
}

TEST(PlaybackJitterTarget, NeverExceeds200Ms) {
    JitterTarget target;
    for (int tick = 0; tick < 20; ++tick) {
        // Eight concealed frames ask for the full 40 ms in each tick: 10, 50, 90, 130, 170, and
        // then 200 instead of 210. The remaining ticks press against the limit. target() is in
        // samples, so 200 ms reads as 9600.
        for (int i = 0; i < 8; ++i) {
            target.note_conceal();
        }
        target.adapt(0.0f);
    }
    EXPECT_EQ(target.target(), 9600u);
}

TEST(PlaybackJitterTarget, DecaysAfterTwoQuietSecondsDownToItsBounds) {
    JitterTarget target;
    for (int i = 0; i < 4; ++i) {
        target.note_conceal();
    }
    target.adapt(0.0f);  // 30 ms
    ASSERT_NEAR(target.target_ms(), 30.0f, 0.05f);
    // A tick stands for 10 ms, so 200 of them are the two quiet seconds. The target has to hold
    // through the last of these, and the first step down, to 29.8 ms, comes with tick 201.
    for (int tick = 0; tick < 200; ++tick) {
        target.adapt(0.0f);
    }
    EXPECT_NEAR(target.target_ms(), 30.0f, 0.05f) << "unchanged for 200 quiet ticks";
    target.adapt(0.0f);
    EXPECT_NEAR(target.target_ms(), 29.8f, 0.05f);
    for (int tick = 0; tick < 2000; ++tick) {
        target.adapt(0.0f);
    }
    EXPECT_EQ(target.target(), 96u) << "never below 2 ms";

    // The network term holds the target up.
    for (int tick = 0; tick < 300; ++tick) {
        // No event is noted here, so the rise from 2 to 12 ms comes from the argument alone.
        target.adapt(12.0f);
    }
    EXPECT_NEAR(target.target_ms(), 12.0f, 0.05f);
}

TEST(PlaybackJitterTarget, UnderrunFloorHoldsTheTargetAndDecaysSlowly) {
    JitterTarget target;
    target.note_underrun();
    target.adapt(0.0f);  // 20 ms, floor 15 ms
    for (int tick = 0; tick < 700; ++tick) {
        target.adapt(0.0f);
    }
    // The floor shrinks by 0.05 % in each tick, without the two-second wait the target has: after
    // 700 ticks it is 15 x 0.705, about 10.6 ms. By then the target has sunk onto the floor and
    // follows it down, well above its 2 ms minimum.
    float floor = 15.0f * std::pow(0.9995f, 700.0f);
    EXPECT_NEAR(target.floor_ms(), floor, 0.05f);
    EXPECT_NEAR(target.target_ms(), floor, 0.1f);
}

TEST(PlaybackJitterBuffer, JitterEstimateIgnoresImplausibleGaps) {
    auto start = Clock::now();
    struct Case {
        const char* what;
        std::uint32_t timestamp_step;
        milliseconds arrival_step;
        bool changes;
    };
    // The estimate starts at 2 ms. Only the first case is usable: media moved by 10 ms and arrival
    // by 25, a deviation of 15 ms. The step of 4848 samples is 101 ms, just over the media limit.
    const Case cases[] = {
        {"10 ms media, 25 ms arrival moves the estimate", 480, milliseconds(25), true},
        {"a repeated timestamp", 0, milliseconds(25), false},
        {"a media gap above 100 ms", 4848, milliseconds(25), false},
        {"an arrival gap of 0.5 s", 480, milliseconds(500), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        JitterTarget target;
        PeerJitterBuffer buffer(start);
        // The first frame only sets the reference; a deviation needs two.
        buffer.intake(kFrame, false, 1000, start, start, target);
        auto later = start + c.arrival_step;
        buffer.intake(kFrame, false, 1000 + c.timestamp_step, later, later, target);
        if (c.changes) {
            // d = min(15 ms, 3 x 2 ms + 5 ms) = 11 ms > 2 ms, so k = 1/16.
            EXPECT_NEAR(buffer.jitter, 0.011f / 16 + 0.002f * 15 / 16, 1e-6f);
        } else {
            EXPECT_FLOAT_EQ(buffer.jitter, 0.002f);
        }
        // The reference moves on even when the gap was ignored. Otherwise one odd frame would make
        // the following gaps look implausible as well.
        EXPECT_EQ(buffer.last_timestamp, 1000 + c.timestamp_step);
    }
}

TEST(PlaybackJitterBuffer, StarvationFollowedByContiguousFrameIsAnUnderrun) {
    auto start = Clock::now();
    struct Case {
        const char* what;
        std::uint32_t timestamp_step;
        milliseconds since_starved;
        std::uint32_t underruns;
    };
    // An underrun needs both signs: the frame continues the timestamps by exactly one frame, and
    // it comes soon after the buffer ran dry. A step of 2400 samples is 50 ms, so the speaker had
    // paused and the silence was not the buffer's fault.
    const Case cases[] = {
        {"next frame soon after running dry", 480, milliseconds(50), 1},
        {"too long after running dry", 480, milliseconds(120), 0},
        {"a timestamp jump (talk spurt)", 2400, milliseconds(50), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        JitterTarget target;
        PeerJitterBuffer buffer(start);
        buffer.intake(kFrame, false, 0, start, start, target);
        // Set by hand in place of running the queue empty.
        buffer.starved_at = start + milliseconds(10);
        auto now = start + milliseconds(10) + c.since_starved;
        buffer.intake(kFrame, false, c.timestamp_step, now, now, target);
        EXPECT_EQ(target.underrun_count(), c.underruns);
        // Cleared in each case, counted or not, so that one dry spell can't be counted again by a
        // later frame.
        EXPECT_FALSE(buffer.starved_at.has_value());
    }
}

TEST(PlaybackJitterBuffer, ConcealedFramesCountAndKeepTheArrivalHistory) {
    auto start = Clock::now();
    JitterTarget target;
    PeerJitterBuffer buffer(start);
    buffer.starved_at = start;
    buffer.intake(kFrame, true, 480, start, start, target);
    EXPECT_EQ(target.conceal_count(), 1u);
    EXPECT_FALSE(buffer.starved_at.has_value());
    // A concealed frame was made up on this side and has no arrival of its own, so its time must
    // not enter the jitter estimate. Its samples are queued like the others.
    EXPECT_FALSE(buffer.last_arrival.has_value());
    EXPECT_FALSE(buffer.last_timestamp.has_value());
    EXPECT_EQ(buffer.samples.size(), 480u);
}

TEST(PlaybackJitterBuffer, QueueIsCutTo600MsAndHoldsNoNonFiniteSamples) {
    auto start = Clock::now();
    JitterTarget target;
    PeerJitterBuffer buffer(start);
    std::vector<float> bad(480, std::numeric_limits<float>::quiet_NaN());
    bad[1] = std::numeric_limits<float>::infinity();
    buffer.intake(bad, false, 0, start, start, target);
    std::vector<float> out(480);
    // This also empties the queue, so the count below starts from zero: 70 frames are 33600
    // samples, of which 28800, or 60 frames, may stay.
    buffer.samples.take_front(out);
    for (float sample : out) {
        EXPECT_EQ(sample, 0.0f);
    }
    for (int i = 0; i < 70; ++i) {
        buffer.intake(kFrame, false, static_cast<std::uint32_t>(i * 480), start, start, target);
    }
    EXPECT_EQ(buffer.samples.size(), 28800u);
}

TEST(PlaybackLimiter, FullScaleSettlesNearThresholdAndNeverPassesTheCeiling) {
    PeakLimiter limiter;
    float peak = 0.0f;
    float last = 0.0f;
    for (int i = 0; i < 48000; ++i) {
        // The sign flips but the magnitude is always 1, so the limiter sees a constant full-scale
        // level for the 48000 samples, one second.
        float x = (i % 2 == 0) ? 1.0f : -1.0f;
        last = limiter.step(x);
        peak = std::max(peak, std::fabs(last));
    }
    // The peak covers the first samples too, so the ceiling has to hold before the gain has
    // settled. The level near 0.4 is asked only of the last sample.
    EXPECT_LE(peak, 0.99f);
    EXPECT_NEAR(std::fabs(last), 0.4f, 0.02f);
}

TEST(PlaybackLimiter, NonFiniteInputLeavesTheStateUsable) {
    PeakLimiter limiter;
    EXPECT_EQ(limiter.step(std::numeric_limits<float>::quiet_NaN()), 0.0f);
    EXPECT_EQ(limiter.step(std::numeric_limits<float>::infinity()), 0.0f);
    // Envelope and gain carry over from sample to sample, so a single NaN stored in them would
    // spoil the output from then on. The final step shows that a quiet 0.1 still passes unchanged.
    EXPECT_TRUE(std::isfinite(limiter.envelope));
    EXPECT_TRUE(std::isfinite(limiter.gain));
    EXPECT_FLOAT_EQ(limiter.step(0.1f), 0.1f);
}

TEST(PlaybackSampleQueue, KeepsOrderAcrossWrapAndGrowth) {
    audio::transport::SampleQueue queue(4);
    std::vector<float> out(3);
    queue.push_back(std::vector<float>{1, 2, 3});
    // Leaves only the 3, away from the start of the four-sample storage. The next five samples
    // make six in all, so the queue has to wrap and grow with its oldest sample in the middle, and
    // still give back 3 to 8 in order.
    queue.take_front(std::span<float>(out.data(), 2));
    queue.push_back(std::vector<float>{4, 5, 6, 7, 8});  // wraps and grows
    std::vector<float> all(6);
    EXPECT_EQ(queue.take_front(all), 6u);
    EXPECT_EQ(all, (std::vector<float>{3, 4, 5, 6, 7, 8}));
    EXPECT_TRUE(queue.empty());
}

}  // namespace
