/*
 * Lowers and restores the capture rate according to how the viewers' links behave. A burst of
 * keyframe requests or a streak of lossy reports moves the level one step down in rate; only a
 * calm stretch of reports moves it back. Both signals work on the same RateState and share its
 * time of last change, so a step caused by one also delays the other.
 */
#include "client/capture_rate.hpp"

#include <algorithm>
#include <cmath>

#include "log.hpp"

namespace client {
namespace {

// Indexed by level, so MAX_RATE_LEVEL must not go past the last entry.
constexpr double LEVEL_FACTORS[] = {1.0, 0.75, 0.5};
constexpr float IGNORED_LOSS = 0.5F;
constexpr float MEDIUM_LOSS = 0.08F;
constexpr float CALM_LOSS = 0.02F;
constexpr std::uint32_t STREAK_TO_REDUCE = 3;
constexpr std::size_t REQUESTS_TO_REDUCE = 4;
constexpr std::int64_t REQUEST_WINDOW_SECS = 4;
constexpr std::int64_t MIN_SECS_BETWEEN_CHANGES = 2;
constexpr std::int64_t CALM_SECS_TO_RESTORE = 5;
constexpr std::int64_t SECS_AFTER_BURST_BEFORE_RESTORE = 30;

spdlog::logger& log() {
    return logger("client::screen");
}

std::int64_t whole_seconds_since(SteadyInstant then, SteadyInstant now) {
    // Cuts to whole seconds: 1.9 s counts as 1 and does not yet meet a limit of 2.
    return std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
}

bool may_change(const RateState& rate, SteadyInstant now) {
    return whole_seconds_since(rate.last_rate_change, now) >= MIN_SECS_BETWEEN_CHANGES;
}

double factor_percent(int level) {
    return LEVEL_FACTORS[level] * 100.0;
}

}  // namespace

std::chrono::nanoseconds capture_interval(int level, video::Quality quality) {
    const std::int64_t period = 1'000'000'000 / video::quality_frame_rate(quality);
    // Keeps the table index in range. At 30 frames per second the period is 33,333,333 ns, and
    // level 1 stretches it to 44,444,444 ns.
    const int clamped = std::clamp(level, 0, MAX_RATE_LEVEL);
    return std::chrono::nanoseconds(
        std::llround(static_cast<double>(period) / LEVEL_FACTORS[clamped]));
}

std::uint32_t capture_rate_percent(int level) {
    return static_cast<std::uint32_t>(factor_percent(std::clamp(level, 0, MAX_RATE_LEVEL)));
}

void note_keyframe_request(RateState& rate, SteadyInstant now) {
    rate.keyframe_request_times.push_back(now);
    std::erase_if(rate.keyframe_request_times, [&](SteadyInstant at) {
        // Ages are whole seconds, so a request 4.9 s old counts as 4 and stays; it goes at 5 s.
        return whole_seconds_since(at, now) > REQUEST_WINDOW_SECS;
    });
    if (rate.keyframe_request_times.size() >= REQUESTS_TO_REDUCE && rate.level < MAX_RATE_LEVEL &&
        may_change(rate, now)) {
        ++rate.level;
        rate.last_rate_change = now;
        rate.burst_reduction_at = now;
        // A further step needs four new requests. While a step is blocked the list is kept, so a
        // later request can still trigger it.
        rate.keyframe_request_times.clear();
        log().info("📺 Viewer repeatedly requesting keyframes — reducing capture to {:.0f}% fps",
                   factor_percent(rate.level));
    }
}

void note_viewer_loss(RateState& rate, float loss, SteadyInstant now) {
    // A report that is not a number says nothing about the link, like a very high loss.
    if (!(loss < IGNORED_LOSS)) {
        // calm_since is left alone, so an ignored report breaks a loss streak but not a calm
        // stretch.
        rate.loss_streak = 0;
        return;
    }
    if (loss >= MEDIUM_LOSS) {
        rate.calm_since.reset();
        ++rate.loss_streak;
        // The streak keeps growing while a change is too recent, so the first lossy report after
        // the pause can reduce at once.
        if (rate.loss_streak >= STREAK_TO_REDUCE && rate.level < MAX_RATE_LEVEL &&
            may_change(rate, now)) {
            ++rate.level;
            rate.last_rate_change = now;
            rate.loss_streak = 0;
            log().info(
                "Viewer loss {:.1f}% sustained — reducing capture to {:.0f}% fps (clarity "
                "preserved)",
                loss * 100.0F, factor_percent(rate.level));
        }
        return;
    }
    rate.loss_streak = 0;
    // Loss above 2 but below 8 percent holds the level: it ends the streak and the calm stretch
    // alike.
    if (loss > CALM_LOSS) {
        rate.calm_since.reset();
        return;
    }
    if (rate.level == 0) {
        return;
    }
    if (!rate.calm_since) {
        rate.calm_since = now;
        return;
    }
    // After a reduction caused by keyframe requests, calm reports alone do not restore the rate
    // until 30 s have passed.
    const bool burst_settled =
        !rate.burst_reduction_at ||
        whole_seconds_since(*rate.burst_reduction_at, now) >= SECS_AFTER_BURST_BEFORE_RESTORE;
    if (whole_seconds_since(*rate.calm_since, now) >= CALM_SECS_TO_RESTORE &&
        may_change(rate, now) && burst_settled) {
        --rate.level;
        rate.last_rate_change = now;
        // Each step back needs its own calm stretch, so going from level 2 to full rate takes at
        // least 10 s.
        rate.calm_since = now;
        log().info("Viewer link recovered — restoring capture to {:.0f}% fps",
                   factor_percent(rate.level));
    }
}

}  // namespace client
