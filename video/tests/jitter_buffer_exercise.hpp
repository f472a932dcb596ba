#pragma once

// Drives a jitter buffer with a stream of random pushes and pops (seqs scattered around a
// moving base, random keyframe flags and arrival steps) and checks what must always hold:
// never more frames than the limit after a call, and frames handed out in strictly increasing
// wrapping order between freezes. Shared by the property test and the fuzz target.

#include <cstdint>
#include <optional>
#include <string>

#include "video/buffer/jitter_buffer.hpp"

namespace video::buffer {

// next(bound) returns a value in [0, bound).
template <typename Next>
std::optional<std::string> exercise_jitter_buffer(Next&& next, std::size_t operations) {
    VideoJitterBuffer buffer;
    Instant now{};
    std::uint32_t base = next(0xFFFF'FFFFu);
    // A flag rather than an optional: GCC's -O3 sees an optional here as maybe-uninitialised.
    std::uint32_t last_out = 0;
    bool have_last = false;
    // Phases in which the viewer pops often, rarely or not at all.
    std::uint32_t pop_weight = 2;
    // Phases with keyframes one in 8 frames and one in 512.
    std::uint32_t keyframe_odds = 8;
    for (std::size_t i = 0; i < operations; ++i) {
        if (i % 256 == 0) {
            pop_weight = next(3);
            keyframe_odds = next(2) ? 8 : 512;
        }
        now += std::chrono::microseconds(next(200'000));
        const std::uint32_t pick = next(4 + pop_weight);
        switch (pick < 3 ? 0 : pick == 3 ? 1 : 2) {
            case 0: {
                BufferedFrame frame;
                frame.seq = base + next(64) - 16;
                frame.keyframe = next(keyframe_odds) == 0;
                frame.arrival = now;
                frame.data.assign(1 + next(4), static_cast<std::uint8_t>(frame.seq));
                buffer.push_frame(std::move(frame));
                base += next(3);
                break;
            }
            case 2: {
                const bool was_playing = buffer.playing();
                auto out = buffer.pop_frame(now);
                if (was_playing && !buffer.playing()) {
                    have_last = false;
                }
                if (out) {
                    if (have_last && !seq_ahead(out->seq, last_out)) {
                        return "frame " + std::to_string(out->seq) + " handed out after " +
                               std::to_string(last_out);
                    }
                    last_out = out->seq;
                    have_last = true;
                }
                break;
            }
            case 1:
                buffer.take_keyframe_request(now);
                break;
        }
        if (!buffer.playing()) {
            have_last = false;
        }
        if (buffer.size() > VideoJitterBuffer::DEFAULT_MAX_FRAMES) {
            return "holds " + std::to_string(buffer.size()) + " frames";
        }
        if (buffer.depth_ms() < 0.0f || buffer.target_ms() < 20.0f || buffer.target_ms() > 150.0f) {
            return "figures out of range";
        }
    }
    return std::nullopt;
}

}  // namespace video::buffer
