/*
 * Holds the parts that smooth out uneven packet arrival: a growable ring of samples, a per-peer
 * estimate of arrival jitter, a buffering target that follows trouble and calm, and a peak
 * limiter. Intake queues decoded audio, reports concealment and underruns to the target, and
 * updates the jitter estimate from real packets. The target's adapt then turns the counts gathered
 * since its last call, together with a network figure in milliseconds, into a new depth in samples
 * and clears them.
 */
#include "audio/jitter_buffer.hpp"

#include <algorithm>
#include <cmath>

#include "lib/log.hpp"

namespace audio::transport {

namespace {

constexpr float kSecondsPerSample = 1.0f / 48000.0f;

float seconds_between(Clock::time_point later, Clock::time_point earlier) {
    return std::chrono::duration<float>(later - earlier).count();
}

// Unsigned subtraction carries the gap across the 32-bit wrap: from 4294967196 to 100 is 200
// samples, about 4.2 ms. A timestamp that goes backwards turns into a huge gap, which the callers'
// upper limits reject.
float timestamp_gap_seconds(std::uint32_t newer, std::uint32_t older) {
    return static_cast<float>(static_cast<std::uint32_t>(newer - older)) * kSecondsPerSample;
}

}  // namespace

float samples_to_ms(std::uint64_t samples) {
    return static_cast<float>(samples) * 1000.0f / 48000.0f;
}

std::uint64_t ms_to_samples(float ms) {
    float samples = ms * 48000.0f / 1000.0f;
    // Written as a negation so that NaN also yields 0; converting NaN or a negative value to
    // unsigned would be undefined.
    if (!(samples > 0.0f)) {
        return 0;
    }
    return static_cast<std::uint64_t>(samples);
}

float PeakLimiter::step(float x) {
    if (!std::isfinite(x)) {
        x = 0.0f;
    }
    float magnitude = std::fabs(x);
    envelope += (magnitude - envelope) * (magnitude > envelope ? attack : release);
    // An envelope at twice the threshold asks for a gain of 0.5. The gain only moves part of the
    // way per sample, so the final clamp catches peaks that arrive before it has settled.
    float wanted = envelope > threshold ? threshold / envelope : 1.0f;
    gain += (wanted - gain) * (gain > wanted ? gain_down : gain_up);
    gain = std::min(gain, 1.0f);
    return std::clamp(x * gain, -0.99f, 0.99f);
}

void PeakLimiter::process(std::span<float> samples) {
    for (float& sample : samples) {
        sample = step(sample);
    }
}

// At least one slot, because positions are taken modulo the buffer size.
SampleQueue::SampleQueue(std::size_t capacity) : buffer_(std::max<std::size_t>(capacity, 1)) {}

void SampleQueue::grow(std::size_t needed) {
    std::vector<float> larger(std::max(needed, buffer_.size() * 2));
    // Copying through take_front unwraps the ring, so the oldest sample lands at index 0. It also
    // counts size_ down to zero, which is why the size is restored from the copied count.
    std::size_t copied = take_front(std::span<float>(larger.data(), size_));
    buffer_.swap(larger);
    head_ = 0;
    size_ = copied;
}

void SampleQueue::push_back(std::span<const float> samples) {
    if (size_ + samples.size() > buffer_.size()) {
        grow(size_ + samples.size());
    }
    std::size_t tail = (head_ + size_) % buffer_.size();
    for (float sample : samples) {
        // Samples that are not numbers would poison the limiters and the mix for good.
        buffer_[tail] = std::isfinite(sample) ? sample : 0.0f;
        tail = tail + 1 == buffer_.size() ? 0 : tail + 1;
    }
    size_ += samples.size();
}

std::size_t SampleQueue::take_front(std::span<float> out) {
    std::size_t count = std::min(out.size(), size_);
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = buffer_[head_];
        head_ = head_ + 1 == buffer_.size() ? 0 : head_ + 1;
    }
    size_ -= count;
    return count;
}

void SampleQueue::drop_front(std::size_t count) {
    count = std::min(count, size_);
    head_ = (head_ + count) % buffer_.size();
    size_ -= count;
}

void SampleQueue::clear() {
    head_ = 0;
    size_ = 0;
}

void JitterTarget::adapt(float network_ms) {
    floor_ms_ = std::max(floor_ms_ * 0.9995f, 0.0f);
    std::uint64_t next = target_;
    if (conceal_count_ + underrun_count_ > 0) {
        stable_ticks_ = 0;
        // Underruns weigh double: one underrun and one concealment raise the target by 15 ms, and
        // a bad interval adds at most 40 ms.
        float step =
            std::min(5.0f * static_cast<float>(2 * underrun_count_ + conceal_count_), 40.0f);
        float new_ms = std::min(target_ms() + step, samples_to_ms(max_));
        // An underrun also sets a floor at three quarters of the new target, 52.5 ms for 70 ms, so
        // that calm periods do not lead straight back to the depth that failed. The floor fades by
        // 0.05 % per call.
        if (underrun_count_ > 0) {
            floor_ms_ = std::max(floor_ms_, 0.75f * new_ms);
        }
        next = ms_to_samples(new_ms);
    } else {
        if (stable_ticks_ < UINT32_MAX) {
            ++stable_ticks_;
        }
        // Growth is immediate but shrinking waits for more than 200 quiet calls in a row, then
        // goes by at most 0.2 ms a call.
        if (stable_ticks_ > 200) {
            float new_ms =
                std::max({target_ms() - 0.2f, network_ms, samples_to_ms(min_), floor_ms_});
            next = ms_to_samples(new_ms);
        }
    }
    target_ = std::clamp(std::max(ms_to_samples(network_ms), next), min_, max_);

    float now_ms = target_ms();
    if (std::fabs(now_ms - last_logged_ms_) >= 5.0f) {
        logger("audio::transport::jitter_buffer")
            .debug("jitter target {:.1f} ms -> {:.1f} ms (conceal={}, underrun={}, floor={:.1f})",
                   last_logged_ms_, now_ms, conceal_count_, underrun_count_, floor_ms_);
        last_logged_ms_ = now_ms;
    }
    conceal_count_ = 0;
    underrun_count_ = 0;
}

PeerJitterBuffer::PeerJitterBuffer(Clock::time_point now) : last_activity(now) {}

void PeerJitterBuffer::intake(std::span<const float> pcm, bool concealed, std::uint32_t timestamp,
                              Clock::time_point received_at, Clock::time_point now,
                              JitterTarget& target) {
    if (concealed) {
        target.note_conceal();
        starved_at.reset();
    } else {
        std::optional<Clock::time_point> starved = std::exchange(starved_at, std::nullopt);
        // Running dry counts as an underrun only if the stream itself went on: a timestamp step
        // over 25 ms means a pause or loss, not a late packet. This must come before
        // estimate_jitter, which overwrites last_timestamp.
        if (starved && last_timestamp &&
            timestamp_gap_seconds(timestamp, *last_timestamp) <= 0.025f &&
            now - *starved < std::chrono::milliseconds(120)) {
            target.note_underrun();
        }
        estimate_jitter(timestamp, received_at);
    }

    samples.push_back(pcm);
    last_activity = now;

    std::size_t limit = 3 * target.max();
    if (samples.size() > limit) {
        samples.drop_front(samples.size() - limit);
    }
}

void PeerJitterBuffer::estimate_jitter(std::uint32_t timestamp, Clock::time_point received_at) {
    if (last_arrival && last_timestamp) {
        float arrival_gap = std::max(seconds_between(received_at, *last_arrival), 0.0f);
        float media_gap = timestamp_gap_seconds(timestamp, *last_timestamp);
        if (media_gap > 0.0f && media_gap <= 0.1f && arrival_gap < 0.5f) {
            // The cap keeps one late packet from dominating. With jitter at 2 ms and a deviation
            // of 20 ms, 11 ms is used, and the estimate moves to about 2.56 ms. It rises faster
            // than it falls.
            float deviation = std::min(std::fabs(arrival_gap - media_gap), 3.0f * jitter + 0.005f);
            float k = deviation > jitter ? 0.0625f : 0.02f;
            jitter = deviation * k + (1.0f - k) * jitter;
        }
    }
    last_arrival = received_at;
    last_timestamp = timestamp;
}

float network_term_ms(std::span<float> jitters_ms) {
    if (jitters_ms.empty()) {
        return 0.0f;
    }
    std::sort(jitters_ms.begin(), jitters_ms.end());
    std::size_t n = jitters_ms.size();
    // Twice the upper-quartile jitter, so with eight peers the single worst one is ignored; with
    // four or fewer the largest is used. The caller's span is left sorted.
    return 2.0f * jitters_ms[std::min(n - 1, 3 * n / 4)];
}

}  // namespace audio::transport
