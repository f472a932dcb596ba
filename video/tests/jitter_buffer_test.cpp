/*
 * Checks the jitter buffer's ordering, gap waits, freezes, keyframe requests, overflow and timing
 * figures without a real clock: arrival and call times are milliseconds turned into instants, so
 * no test sleeps. Many rules are told as scripts, lists of steps that one runner plays in order
 * against a fresh buffer, comparing the answers with what the steps expect. The overflow and
 * statistics tests push frames directly. A last test feeds seeded random traffic to the shared
 * exercise and expects no broken rule.
 */
#include "video/buffer/jitter_buffer.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "jitter_buffer_exercise.hpp"
#include "log_capture.hpp"

namespace video::buffer {
namespace {

const Instant T0{};

// Takes fractions, so that a script can sit just short of a limit, such as 399.5 against 400.
Instant at(double ms) {
    return T0 + std::chrono::duration_cast<Instant::duration>(
                    std::chrono::duration<double, std::milli>(ms));
}

BufferedFrame frame(std::uint32_t seq, bool keyframe, double arrival_ms) {
    BufferedFrame f;
    // The first byte is the sequence number modulo 256, which lets run() check that a popped frame
    // still carries its own payload.
    f.data = {static_cast<std::uint8_t>(seq), 0x42};
    f.arrival = at(arrival_ms);
    f.seq = seq;
    f.width = 64;
    f.height = 32;
    f.keyframe = keyframe;
    return f;
}

// One step of a scripted session. Pop steps carry the time of the call; a pop "at the gap
// deadline" is made at the instant the current gap opened plus the buffer's target_ms, plus
// the step's offset.
struct Step {
    // The kind decides what ms means: arrival time for Push, call time for Pop and Request, offset
    // from the deadline for PopAtGapDeadline. ExpectState ignores it.
    enum Kind { Push, Pop, PopAtGapDeadline, Request, ExpectState } kind;
    std::uint32_t seq = 0;
    bool keyframe = false;
    double ms = 0;
    std::optional<std::uint32_t> popped = std::nullopt;  // Pop: the seq expected, or none
    bool flag = false;                                   // Request: expected answer
    bool playing = false;                                // ExpectState
    bool needed = false;                                 // ExpectState
    std::size_t size = 0;                                // ExpectState
};

Step push(std::uint32_t seq, bool key, double ms) {
    return {.kind = Step::Push, .seq = seq, .keyframe = key, .ms = ms};
}
Step pop(double ms, std::optional<std::uint32_t> popped) {
    return {.kind = Step::Pop, .ms = ms, .popped = popped};
}
Step pop_at_deadline(double offset_ms, std::optional<std::uint32_t> popped) {
    return {.kind = Step::PopAtGapDeadline, .ms = offset_ms, .popped = popped};
}
Step request(double ms, bool expected) {
    return {.kind = Step::Request, .ms = ms, .flag = expected};
}
Step state(bool playing, bool needed, std::size_t size) {
    return {.kind = Step::ExpectState, .playing = playing, .needed = needed, .size = size};
}

struct Script {
    std::string name;
    std::vector<Step> steps;
    std::vector<std::string> log_lines = {};
};

// An ASSERT that fails here leaves only this function: the rest of this script and its log check
// are skipped, but the caller goes on with the next script.
void run(const Script& script) {
    SCOPED_TRACE(script.name);
    LogCapture log({"video::buffer"});
    VideoJitterBuffer buffer;
    // Plain flags rather than optionals: GCC's -O3 sees optionals here as maybe-uninitialised.
    Instant gap_opened{};
    bool gap_open = false;
    for (std::size_t i = 0; i < script.steps.size(); ++i) {
        const Step& step = script.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        switch (step.kind) {
            case Step::Push:
                buffer.push_frame(frame(step.seq, step.keyframe, step.ms));
                break;
            case Step::Pop:
            case Step::PopAtGapDeadline: {
                Instant now = at(step.ms);
                // target_ms moves with the arrivals, so the deadline is worked out at the step
                // itself. In the first script the gap opens at 70 and the target is then about
                // 29.4, so offset -0.5 pops just before 99.4 and must still wait.
                if (step.kind == Step::PopAtGapDeadline) {
                    ASSERT_TRUE(gap_open);
                    now = gap_opened + std::chrono::duration_cast<Instant::duration>(
                                           std::chrono::duration<double, std::milli>(
                                               buffer.target_ms() + step.ms));
                }
                const auto out = buffer.pop_frame(now);
                // Only the first empty pop marks the opening. If later empty ones moved it, the
                // deadline would slide with each try. A pop that hands out a frame closes the gap.
                if (!out && !gap_open) {
                    gap_opened = now;
                    gap_open = true;
                }
                if (out) {
                    gap_open = false;
                }
                // Has to be an ASSERT: the checks below dereference step.popped, which is sure to
                // hold a value only if both sides agree.
                ASSERT_EQ(out.has_value(), step.popped.has_value());
                if (out) {
                    EXPECT_EQ(out->seq, *step.popped);
                    EXPECT_EQ(out->data[0], static_cast<std::uint8_t>(*step.popped));
                }
                break;
            }
            case Step::Request:
                // A granted request also clears the need: in the last script the one at 1100 is
                // granted, and 1900 gets false although the 700 ms spacing has passed.
                EXPECT_EQ(buffer.take_keyframe_request(at(step.ms)), step.flag);
                break;
            case Step::ExpectState:
                EXPECT_EQ(buffer.playing(), step.playing);
                EXPECT_EQ(buffer.keyframe_needed(), step.needed);
                EXPECT_EQ(buffer.size(), step.size);
                break;
        }
    }
    for (const auto& line : script.log_lines) {
        EXPECT_TRUE(log.contains(line)) << line;
    }
}

// Times sit close to the limits. In the script on a cancelled request, one goes out at 200 and the
// next is refused at 700, only 500 ms later. By 900 the spacing has passed, so a false there shows
// that keyframe 13 withdrew the request.
TEST(VideoJitterBuffer, ScriptedSessions) {
    // The largest 32-bit value, so LAST + 1 is 0. The wrap script expects LAST before 0, which a
    // plain numeric comparison would reverse.
    constexpr std::uint32_t LAST = 4'294'967'295u;
    const std::vector<Script> scripts = {
        {"a missing frame with no keyframe behind it is waited out, then play freezes",
         {push(1, true, 0), push(2, false, 33), push(4, false, 66), pop(70, 1), pop(70, 2),
          pop(70, std::nullopt), state(true, false, 1), pop_at_deadline(-0.5, std::nullopt),
          state(true, false, 1), pop_at_deadline(0, std::nullopt), state(false, true, 0),
          request(200, true), state(false, false, 0)},
         {"debug gap at seq 3 with no buffered keyframe: froze, dropped 1 delta(s), requesting "
          "IDR"}},
        {"the missing frame arriving within the wait is handed out, then the next",
         {push(1, true, 0), push(2, false, 33), push(4, false, 66), pop(70, 1), pop(70, 2),
          pop(70, std::nullopt), push(3, false, 80), pop(85, 3), pop(85, 4), pop(85, std::nullopt),
          state(true, false, 0)}},
        {"a gap that lasts skips to the nearest keyframe ahead",
         {push(1, true, 0), push(3, false, 33), push(4, true, 66), push(5, false, 99),
          push(6, true, 132), pop(140, 1), pop(140, std::nullopt), pop_at_deadline(0, 4),
          state(true, false, 2), pop(200, 5), pop(200, 6)}},
        {"late frames and copies of handed-out frames are dropped",
         {push(5, true, 0), push(6, false, 33), pop(40, 5), pop(40, 6), push(5, true, 50),
          push(6, false, 60), push(4, false, 70), state(true, false, 0), push(7, false, 80),
          push(7, false, 81), state(true, false, 1), pop(90, 7), pop(90, std::nullopt)}},
        {"sequence numbers keep their order across the wrap",
         {push(LAST - 1, true, 0), push(0, false, 10), push(LAST, false, 20), push(1, false, 30),
          pop(40, LAST - 1), pop(40, LAST), pop(40, 0), pop(40, 1), pop(40, std::nullopt)}},
        {"non-keyframes while waiting ask for a keyframe after 400 ms; a keyframe starts play",
         {push(5, false, 0), push(6, false, 200), push(7, false, 399.5), state(false, false, 3),
          pop(399.5, std::nullopt), push(8, false, 400), state(false, true, 4), push(9, true, 433),
          state(true, false, 1), pop(440, 9), request(440, false)}},
        {"the keyframe that starts play cancels a request held back by the spacing",
         {push(1, true, 0), push(3, false, 33), pop(40, 1), pop(40, std::nullopt),
          pop(200, std::nullopt), state(false, true, 0), request(200, true), push(10, false, 250),
          push(11, false, 300), push(12, false, 660), state(false, true, 3), request(700, false),
          push(13, true, 750), state(true, false, 1), request(900, false), pop(900, 13)}},
        {"keyframe requests go out at most once per 700 ms",
         {push(1, false, 0), push(2, false, 400), request(400, true), request(401, false),
          push(3, false, 450), push(20, true, 500), push(22, false, 533), pop(540, 20),
          pop(540, std::nullopt), pop(1000, std::nullopt), state(false, true, 0),
          request(1099, false), request(1099.9, false), request(1100, true), request(1900, false)}},
    };
    for (const auto& script : scripts) {
        run(script);
    }
}

TEST(VideoJitterBuffer, OverflowJumpsToTheNewestKeyframeAtOrAheadOfPlay) {
    LogCapture log({"video::buffer"});
    VideoJitterBuffer buffer;
    buffer.push_frame(frame(0, true, 0));
    for (std::uint32_t seq = 1; seq < 90; ++seq) {
        buffer.push_frame(frame(seq, seq == 30 || seq == 60, seq));
    }
    EXPECT_EQ(buffer.size(), 90u);
    EXPECT_EQ(buffer.next_seq(), 0u);

    // The buffer holds 0 to 89, and this 91st frame is one too many. Play jumps to 60, the newest
    // keyframe, dropping 0 to 59, so 60 to 90 remain: 31 frames, the new one included.
    buffer.push_frame(frame(90, false, 90));
    EXPECT_EQ(buffer.size(), 31u);
    EXPECT_EQ(buffer.next_seq(), 60u);
    EXPECT_TRUE(buffer.playing());
    EXPECT_TRUE(
        log.contains("warning jitter buffer overflow: jumped to keyframe seq 60, dropped 60 "
                     "packet(s)"));
    EXPECT_EQ(buffer.pop_frame(at(100))->seq, 60u);
}

TEST(VideoJitterBuffer, OverflowWithoutAKeyframeAheadFreezes) {
    LogCapture log({"video::buffer"});
    VideoJitterBuffer buffer;
    buffer.push_frame(frame(0, true, 0));
    ASSERT_EQ(buffer.pop_frame(at(0))->seq, 0u);
    // A gap at 1, so nothing is handed out; no frame ahead of play is a keyframe.
    for (std::uint32_t seq = 2; seq <= 92; ++seq) {
        // Seqs 2 to 92 make 91 frames, so the last push overflows. No pop is made meanwhile, so
        // the freeze comes from the overflow and not from a gap wait running out.
        buffer.push_frame(frame(seq, false, seq));
    }
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_FALSE(buffer.playing());
    EXPECT_EQ(buffer.next_seq(), std::nullopt);
    EXPECT_TRUE(buffer.keyframe_needed());
    EXPECT_TRUE(log.contains(
        "warning jitter buffer overflow with no buffered keyframe: froze, requesting IDR"));
    EXPECT_TRUE(buffer.take_keyframe_request(at(100)));
}

TEST(VideoJitterBuffer, OverflowNeverLetsTheBufferGrowPastTheLimit) {
    // Play stands at a stored keyframe that is the newest one: jumping to it frees nothing.
    LogCapture log({"video::buffer"});
    VideoJitterBuffer buffer;
    buffer.push_frame(frame(0, true, 0));
    for (std::uint32_t seq = 1; seq <= 300; ++seq) {
        buffer.push_frame(frame(seq, false, seq));
        // Checked after each push, because the final size of 28 would not show a peak above the
        // limit in between.
        ASSERT_LE(buffer.size(), VideoJitterBuffer::DEFAULT_MAX_FRAMES) << "seq " << seq;
    }
    // Frozen at the 91st frame (seq 90), then twice more while waiting for a keyframe (at 181
    // and 272); 273..300 wait.
    EXPECT_EQ(buffer.size(), 28u);
    EXPECT_FALSE(buffer.playing());
    EXPECT_TRUE(buffer.keyframe_needed());
    EXPECT_EQ(log.count_starting_with("warning jitter buffer overflow with no buffered keyframe"),
              3u);
}

TEST(VideoJitterBuffer, ArrivalStatistics) {
    struct Case {
        double interval_ms;
        float average_ms;
        float jitter_ms;
    };
    // Start: average 33.333, jitter 16.667. The average follows only intervals of 8..120 ms;
    // the jitter follows every deviation, each capped at 250 ms.
    const Case cases[] = {
        {7.9, 33.3333f, 16.6667f + (25.4333f - 16.6667f) / 16},
        {8.0, 32.5417f, 17.1589f},
        {33.3333, 33.3333f, 15.625f},
        {120.0, 36.0417f, 20.8724f},
        {120.5, 33.3333f, 16.6667f + (87.1667f - 16.6667f) / 16},
        {400.0, 33.3333f, 31.25f},
    };
    // The second push gives the single interval. The average moves by 1/32 of the difference, the
    // jitter by 1/16, measured against the already updated average. For 120 ms: 33.333 + 86.667 /
    // 32 = 36.042, deviation 83.958, jitter 16.667 + 67.292 / 16 = 20.872. At 400 ms the average
    // stays and the deviation of 366.667 counts as 250, giving 31.25.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.interval_ms);
        VideoJitterBuffer buffer;
        EXPECT_NEAR(buffer.avg_interarrival_ms(), 33.3333f, 1e-3);
        EXPECT_NEAR(buffer.jitter_ms(), 16.6667f, 1e-3);
        buffer.push_frame(frame(1, true, 1000));
        buffer.push_frame(frame(2, false, 1000 + c.interval_ms));
        EXPECT_NEAR(buffer.avg_interarrival_ms(), c.average_ms, 2e-3);
        EXPECT_NEAR(buffer.jitter_ms(), c.jitter_ms, 2e-3);
        // The target is twice the jitter, held within 20 to 150 ms; after the 400 ms interval it
        // is 62.5.
        EXPECT_NEAR(buffer.target_ms(), std::clamp(2 * c.jitter_ms, 20.0f, 150.0f), 4e-3);
    }
}

TEST(VideoJitterBuffer, TargetAndDepth) {
    VideoJitterBuffer buffer;
    EXPECT_NEAR(buffer.target_ms(), 33.3333f, 1e-3);
    EXPECT_EQ(buffer.depth_ms(), 0.0f);
    // Arrival times run against the sequence here: 3 came at 50 and 5 at 10. Depth is expected as
    // the positive spread between them, 40 ms.
    buffer.push_frame(frame(3, true, 50));
    buffer.push_frame(frame(5, false, 10));
    buffer.push_frame(frame(4, false, 35));
    EXPECT_NEAR(buffer.depth_ms(), 40.0f, 1e-3);

    // Steady 33 ms arrivals pull the jitter down to the 20 ms floor; wild ones up to 150.
    VideoJitterBuffer steady;
    VideoJitterBuffer wild;
    for (std::uint32_t i = 0; i < 200; ++i) {
        steady.push_frame(frame(i, true, i * 33.3333));
        // Arrivals fall at 290, 300, 890, 900 and so on, so intervals alternate between 10 and 590
        // ms. The long ones count as a deviation of 250 and the short ones as almost none, so the
        // jitter settles near 125, and twice that is cut to 150.
        wild.push_frame(frame(i, true, (i % 2) ? i * 300.0 : i * 300.0 + 290.0));
        steady.pop_frame(at(i * 33.3333));
        wild.pop_frame(at(i * 300.0 + 290.0));
    }
    EXPECT_EQ(steady.target_ms(), 20.0f);
    EXPECT_EQ(wild.target_ms(), 150.0f);
}

TEST(VideoJitterBuffer, RandomTrafficKeepsTheLimitAndTheOrder) {
    for (std::uint32_t seed = 1; seed <= 200; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        // Matches the exercise's [0, bound) contract, as the distribution includes both ends.
        // bound must be at least 1, since 0 - 1 would wrap to the largest value.
        auto next = [&](std::uint32_t bound) {
            return std::uniform_int_distribution<std::uint32_t>(0, bound - 1)(random);
        };
        const auto violation = exercise_jitter_buffer(next, 3000);
        // The message is evaluated only on failure, when violation holds a text, so the
        // dereference does not meet an empty optional.
        EXPECT_EQ(violation, std::nullopt) << *violation;
    }
}

}  // namespace
}  // namespace video::buffer
