/*
 * Puts received frames back into sequence order and decides when to wait for a missing one, when
 * to skip ahead and when to stop until a keyframe comes. push_frame stores frames, and pop_frame
 * hands out at most one per call, the one next_seq_ names. A keyframe starts play; an overflow, or
 * a gap that outlasts the wait, freezes it when no usable keyframe is buffered. Arrival times feed
 * a jitter estimate that sets the length of that wait. Freezing raises keyframe_needed_, which the
 * caller collects through take_keyframe_request, so both that and pop_frame have to be polled.
 */
#include "video/buffer/jitter_buffer.hpp"

#include <algorithm>
#include <cmath>

#include "video/log.hpp"

namespace video::buffer {
namespace {

constexpr float STEADY_INTERVAL_MIN_MS = 8.0f;
constexpr float STEADY_INTERVAL_MAX_MS = 120.0f;
constexpr float JITTER_SAMPLE_CAP_MS = 250.0f;
constexpr float GAP_WAIT_MIN_MS = 20.0f;
constexpr float GAP_WAIT_MAX_MS = 150.0f;
constexpr auto STALL_BEFORE_REQUEST = std::chrono::milliseconds(400);
constexpr auto REQUEST_SPACING = std::chrono::milliseconds(700);

spdlog::logger& log() {
    return logger("video::buffer");
}

float milliseconds_between(Instant from, Instant to) {
    return std::chrono::duration<float, std::milli>(to - from).count();
}

// Unsigned subtraction wraps, so the steps forward come out right across the end of the range:
// from 0xFFFFFFFE to 1 is 3.
std::uint32_t distance(std::uint32_t from, std::uint32_t to) {
    return static_cast<std::uint32_t>(to - from);
}

}  // namespace

void VideoJitterBuffer::push_frame(BufferedFrame frame) {
    // Runs before the late check, so late and duplicate frames count toward the jitter too.
    update_arrival_statistics(frame.arrival);

    if (playing_ && next_seq_ && seq_before(frame.seq, *next_seq_)) {
        return;
    }

    if (!playing_) {
        if (frame.keyframe) {
            next_seq_ = frame.seq;
            playing_ = true;
            stall_since_.reset();
            // The keyframe asked for has come: a request still held back must not go out.
            keyframe_needed_ = false;
            // Deltas older than the keyframe are of no use to it; later ones that overtook it stay
            // and play after it.
            drop_before(frame.seq);
        } else {
            if (!stall_since_) {
                stall_since_ = frame.arrival;
            }
            // stall_since_ is not reset here, so once 400 ms have passed each further delta raises
            // the flag again. That repeats a request whose keyframe did not come, at the pace
            // take_keyframe_request allows.
            if (frame.arrival - *stall_since_ >= STALL_BEFORE_REQUEST) {
                keyframe_needed_ = true;
            }
        }
    }

    const Instant arrival = frame.arrival;
    const std::uint32_t seq = frame.seq;
    frames_.insert_or_assign(seq, std::move(frame));

    if (frames_.size() > max_frames_) {
        enforce_frame_limit(arrival);
    }
}

void VideoJitterBuffer::update_arrival_statistics(Instant arrival) {
    if (last_arrival_) {
        const float interval = milliseconds_between(*last_arrival_, arrival);
        if (interval >= STEADY_INTERVAL_MIN_MS && interval <= STEADY_INTERVAL_MAX_MS) {
            avg_interarrival_ms_ += (interval - avg_interarrival_ms_) / 32.0f;
        }
        // Measured against the average just updated. From an average of 33 ms and no jitter, a 49
        // ms interval gives an average of 33.5 and a jitter of 15.5 / 16, about 0.97. A 500 ms
        // pause leaves the average alone and counts as a 250 ms deviation.
        const float deviation =
            std::min(std::fabs(interval - avg_interarrival_ms_), JITTER_SAMPLE_CAP_MS);
        jitter_ms_ += (deviation - jitter_ms_) / 16.0f;
    }
    last_arrival_ = arrival;
}

void VideoJitterBuffer::enforce_frame_limit(Instant now) {
    if (next_seq_) {
        const std::uint32_t base = *next_seq_;
        std::optional<std::uint32_t> newest_key;
        for (const auto& [seq, frame] : frames_) {
            if (!frame.keyframe || seq_before(seq, base)) {
                continue;
            }
            if (!newest_key || distance(base, seq) > distance(base, *newest_key)) {
                newest_key = seq;
            }
        }
        // A jump that would leave the buffer above its limit (play already stands at the
        // newest keyframe) would let it grow without bound: that case freezes instead.
        const auto at_or_after = [&](std::uint32_t key) {
            return static_cast<std::size_t>(
                std::count_if(frames_.begin(), frames_.end(),
                              [key](const auto& entry) { return !seq_before(entry.first, key); }));
        };
        if (newest_key && at_or_after(*newest_key) <= max_frames_) {
            const std::size_t dropped = drop_before(*newest_key);
            next_seq_ = *newest_key;
            gap_since_.reset();
            log().warn("jitter buffer overflow: jumped to keyframe seq {}, dropped {} packet(s)",
                       *newest_key, dropped);
            return;
        }
    }
    // Also reached when deltas pile up during a freeze, as next_seq_ is then empty. The frame just
    // pushed is cleared with the rest.
    frames_.clear();
    gap_since_.reset();
    freeze(now);
    log().warn("jitter buffer overflow with no buffered keyframe: froze, requesting IDR");
}

void VideoJitterBuffer::freeze(Instant now) {
    playing_ = false;
    next_seq_.reset();
    stall_since_ = now;
    keyframe_needed_ = true;
}

std::size_t VideoJitterBuffer::drop_before(std::uint32_t seq) {
    return std::erase_if(frames_,
                         [seq](const auto& entry) { return seq_before(entry.first, seq); });
}

std::optional<BufferedFrame> VideoJitterBuffer::pop_frame(Instant now) {
    if (!playing_ || !next_seq_) {
        return std::nullopt;
    }
    const std::uint32_t wanted = *next_seq_;

    if (auto found = frames_.find(wanted); found != frames_.end()) {
        BufferedFrame frame = std::move(found->second);
        frames_.erase(found);
        next_seq_ = wanted + 1;
        gap_since_.reset();
        return frame;
    }

    const bool later_present = std::any_of(frames_.begin(), frames_.end(), [wanted](const auto& e) {
        return seq_ahead(e.first, wanted);
    });
    if (!later_present) {
        gap_since_.reset();
        return std::nullopt;
    }

    // The wait starts at the first pop that sees the gap, not when the frame was lost.
    if (!gap_since_) {
        gap_since_ = now;
    }
    if (milliseconds_between(*gap_since_, now) < target_ms()) {
        return std::nullopt;
    }
    gap_since_.reset();

    std::optional<std::uint32_t> nearest_key;
    for (const auto& [seq, frame] : frames_) {
        if (frame.keyframe && seq_ahead(seq, wanted) &&
            (!nearest_key || distance(wanted, seq) < distance(wanted, *nearest_key))) {
            nearest_key = seq;
        }
    }
    // The nearest keyframe skips the least. With 10 wanted, a delta at 12 and keyframes at 14 and
    // 20, this drops 12, returns 14 and wants 15 next. drop_before keeps 14 itself, so the find
    // succeeds.
    if (nearest_key) {
        drop_before(*nearest_key);
        auto found = frames_.find(*nearest_key);
        BufferedFrame frame = std::move(found->second);
        frames_.erase(found);
        next_seq_ = *nearest_key + 1;
        return frame;
    }

    const std::size_t dropped = frames_.size();
    frames_.clear();
    freeze(now);
    log().debug(
        "gap at seq {} with no buffered keyframe: froze, dropped {} delta(s), requesting IDR",
        wanted, dropped);
    return std::nullopt;
}

bool VideoJitterBuffer::take_keyframe_request(Instant now) {
    if (!keyframe_needed_) {
        return false;
    }
    // The flag stays set, so a request that comes too early is delayed, not lost: one raised 300
    // ms after the last goes out at the first call from 700 ms on.
    if (last_request_ && now - *last_request_ < REQUEST_SPACING) {
        return false;
    }
    keyframe_needed_ = false;
    last_request_ = now;
    return true;
}

float VideoJitterBuffer::depth_ms() const {
    if (frames_.empty()) {
        return 0.0f;
    }
    // Compares arrival times, not sequence numbers, because reordered frames may arrive in another
    // order; a single frame gives 0.
    const auto [earliest, latest] = std::minmax_element(
        frames_.begin(), frames_.end(),
        [](const auto& a, const auto& b) { return a.second.arrival < b.second.arrival; });
    return milliseconds_between(earliest->second.arrival, latest->second.arrival);
}

// Twice the jitter within 20 to 150 ms: a jitter of 5 waits 20, 30 waits 60 and 90 waits 150.
float VideoJitterBuffer::target_ms() const {
    return std::clamp(2.0f * jitter_ms_, GAP_WAIT_MIN_MS, GAP_WAIT_MAX_MS);
}

}  // namespace video::buffer
