#pragma once

// Per-peer playout buffers and the jitter target they share. All audio here is
// 48 kHz mono; times are steady-clock instants so that tests can drive them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace audio::transport {

using Clock = std::chrono::steady_clock;

inline constexpr std::uint64_t kSampleRate = 48000;
inline constexpr std::size_t kFrameSamples = 480;

// Samples <-> milliseconds at 48 kHz in f32; the way back truncates and never goes negative.
float samples_to_ms(std::uint64_t samples);
std::uint64_t ms_to_samples(float ms);

// A smooth peak limiter; one per peer and one for the whole mix.
struct PeakLimiter {
    float threshold = 0.4f;
    float gain = 1.0f;
    float envelope = 0.0f;
    float gain_down = 0.021f;
    float gain_up = 0.000042f;
    float attack = 0.01f;
    float release = 0.000417f;

    // One sample through the limiter. A non-finite sample is taken as silence so that it
    // cannot poison the envelope or the gain.
    float step(float x);
    void process(std::span<float> samples);
};

// A growable FIFO of samples on one contiguous buffer; it allocates only when it must grow.
// Non-finite samples are stored as silence.
class SampleQueue {
  public:
    explicit SampleQueue(std::size_t capacity);

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void push_back(std::span<const float> samples);
    // Moves min(out.size(), size()) samples from the front into out; returns the count.
    std::size_t take_front(std::span<float> out);
    void drop_front(std::size_t count);
    void clear();

  private:
    void grow(std::size_t needed);

    std::vector<float> buffer_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

// The target depth of every peer buffer, adapted once per 10 ms tick from concealment and
// starvation events and from the network term P (twice the upper-quartile peer jitter).
class JitterTarget {
  public:
    std::uint64_t target() const { return target_; }
    float target_ms() const { return samples_to_ms(target_); }
    float floor_ms() const { return floor_ms_; }
    std::uint64_t min() const { return min_; }
    std::uint64_t max() const { return max_; }
    std::uint32_t conceal_count() const { return conceal_count_; }
    std::uint32_t underrun_count() const { return underrun_count_; }

    void note_conceal() { ++conceal_count_; }
    void note_underrun() { ++underrun_count_; }

    // One tick's adaptation; network_ms is P in milliseconds.
    void adapt(float network_ms);

  private:
    std::uint64_t target_ = 480;
    std::uint64_t min_ = 96;
    std::uint64_t max_ = 9600;
    float last_logged_ms_ = 10.0f;
    float floor_ms_ = 0.0f;
    std::uint32_t conceal_count_ = 0;
    std::uint32_t underrun_count_ = 0;
    std::uint32_t stable_ticks_ = 0;
};

// One peer's adaptive playout buffer.
struct PeerJitterBuffer {
    explicit PeerJitterBuffer(Clock::time_point now);

    // Queues one decoded frame; concealment and starvation events go to the shared target.
    void intake(std::span<const float> pcm, bool concealed, std::uint32_t timestamp,
                Clock::time_point received_at, Clock::time_point now, JitterTarget& target);

    SampleQueue samples{4800};
    std::optional<std::uint32_t> last_timestamp;
    Clock::time_point last_activity;
    std::optional<Clock::time_point> last_arrival;
    std::optional<Clock::time_point> starved_at;
    std::uint64_t fade_in_remaining = 0;
    float jitter = 0.002f;
    std::uint32_t overfill_count = 0;
    float last_sample = 0.0f;
    PeakLimiter limiter;
    bool priming = true;
    bool active = false;

  private:
    void estimate_jitter(std::uint32_t timestamp, Clock::time_point received_at);
};

// P: twice the upper-quartile of the given per-peer jitters (ms, sorted in place); 0 when
// there are none.
float network_term_ms(std::span<float> jitters_ms);

}  // namespace audio::transport
