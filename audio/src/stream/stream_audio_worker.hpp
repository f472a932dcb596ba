#pragma once

// The playback worker of one watched stream: takes decoded frames, applies mute, ducking
// and volume, converts to the device rate and keeps the device's ring near its fill target.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <vector>

#include "audio/records.hpp"
#include "audio/ring.hpp"
#include "audio/stream/packets.hpp"
#include "platform/channel.hpp"
#include "stream/output_gain.hpp"
#include "stream/stereo_converter.hpp"

namespace audio::stream {

struct StreamAudioWorkerContext {
    platform::Receiver<StreamFrame> frames;
    WakeReceiver wake;
    SharedFlag muted;
    SharedF32 volume;
    RingProducer ring;
    SharedF32 voice_level;  // null: no ducking
    std::size_t ring_capacity = 0;
    std::uint32_t device_rate = 48000;
};

// The worker's state between ticks; the thread body drives it.
class StreamAudioWorker {
  public:
    static constexpr std::chrono::milliseconds kTick{5};

    // Makes the converter when the device rate is not 48 kHz (without one on failure). Tests
    // give a longer tick, so that a wait that ends early cannot be one that ran its course.
    explicit StreamAudioWorker(StreamAudioWorkerContext context,
                               std::chrono::nanoseconds tick = kTick);

    // Takes every waiting frame and feeds the ring.
    void tick();
    // Waits until the next tick or an earlier wake from the device callback.
    void wait();

    bool resampling() const { return converter_.has_value(); }
    std::size_t fill_target() const { return fill_target_; }

  private:
    void take_frame(StreamFrame& frame);
    void feed_ring();
    // Writes pairs until one does not fit whole; returns the pairs written.
    std::size_t write_pairs(std::span<const float> left, std::span<const float> right);

    StreamAudioWorkerContext context_;
    std::optional<StereoConverter> converter_;
    std::size_t fill_target_;
    DuckingGain ducking_;
    std::vector<float> left_;
    std::vector<float> right_;
    std::chrono::nanoseconds tick_;
    std::chrono::steady_clock::time_point next_tick_;
};

void stream_audio_worker(std::stop_token stop, StreamAudioWorkerContext context);

}  // namespace audio::stream
