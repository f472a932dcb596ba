#pragma once

// Orders one sharer's encoded frames by sequence number, absorbs reordering and arrival
// jitter, skips to a keyframe when a missing frame does not come, and otherwise freezes and
// asks for a new keyframe. Clock-free: every instant comes from the caller.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace video::buffer {

using Instant = std::chrono::steady_clock::time_point;

// Wrapping order of u32 sequence numbers.
inline bool seq_before(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::uint32_t>(a - b) >= 0x7FFF'FFFFu;
}
inline bool seq_ahead(std::uint32_t a, std::uint32_t b) {
    const auto distance = static_cast<std::uint32_t>(a - b);
    return distance > 0 && distance < 0x7FFF'FFFFu;
}

struct BufferedFrame {
    std::vector<std::uint8_t> data;
    Instant arrival{};
    std::uint32_t seq = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool keyframe = false;
};

class VideoJitterBuffer {
  public:
    static constexpr std::size_t DEFAULT_MAX_FRAMES = 90;

    void push_frame(BufferedFrame frame);
    // The next frame to decode, or none while waiting.
    std::optional<BufferedFrame> pop_frame(Instant now);
    // True when a keyframe request should be sent now; the caller sends it.
    bool take_keyframe_request(Instant now);

    // Arrival span of the buffered frames.
    float depth_ms() const;
    // Twice the jitter, within 20..150 ms; also the time a gap is waited out.
    float target_ms() const;
    float jitter_ms() const { return jitter_ms_; }

    float avg_interarrival_ms() const { return avg_interarrival_ms_; }
    bool playing() const { return playing_; }
    bool keyframe_needed() const { return keyframe_needed_; }
    std::optional<std::uint32_t> next_seq() const { return next_seq_; }
    std::size_t size() const { return frames_.size(); }

  private:
    void update_arrival_statistics(Instant arrival);
    void enforce_frame_limit(Instant now);
    void freeze(Instant now);
    // Drops every stored frame before seq; returns how many.
    std::size_t drop_before(std::uint32_t seq);

    std::optional<std::uint32_t> next_seq_;
    std::optional<Instant> gap_since_;
    std::optional<Instant> stall_since_;
    std::optional<Instant> last_request_;
    std::optional<Instant> last_arrival_;
    float avg_interarrival_ms_ = 100.0f / 3.0f;
    float jitter_ms_ = 50.0f / 3.0f;
    std::map<std::uint32_t, BufferedFrame> frames_;
    std::size_t max_frames_ = DEFAULT_MAX_FRAMES;
    bool playing_ = false;
    bool keyframe_needed_ = false;
};

}  // namespace video::buffer
