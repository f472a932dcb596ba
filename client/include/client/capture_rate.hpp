#pragma once

// The own share's capture rate: lowered while the viewers' links suffer, raised again when
// they recover. The picture and the bit rate stay as the preset set them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "client/records.hpp"
#include "video/quality.hpp"

namespace client {

inline constexpr int MAX_RATE_LEVEL = 2;

// The time between captures at a rate level (0..2) of the preset.
std::chrono::nanoseconds capture_interval(int level, video::Quality quality);
// 100, 75 or 50.
std::uint32_t capture_rate_percent(int level);

// The rate fields of a running share.
struct RateState {
    explicit RateState(SteadyInstant started) : last_rate_change(started) {}

    int level = 0;
    SteadyInstant last_rate_change;
    std::optional<SteadyInstant> calm_since;
    // The last rise caused by keyframe requests.
    std::optional<SteadyInstant> burst_reduction_at;
    std::uint32_t loss_streak = 0;
    std::vector<SteadyInstant> keyframe_request_times;
};

// A viewer asked for a keyframe; the caller forces one. Raises the level after repeated
// requests.
void note_keyframe_request(RateState& rate, SteadyInstant now);
// The worst viewer loss of a feedback report, a fraction.
void note_viewer_loss(RateState& rate, float loss, SteadyInstant now);

}  // namespace client
