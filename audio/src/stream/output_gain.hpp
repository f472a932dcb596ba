#pragma once

// The per-frame gain stages of stream-sound playback: ducking under the user's own voice
// output, then the stream's volume, into the left and right accumulators.

#include <cstddef>
#include <span>
#include <vector>

namespace audio::stream {

// Ring capacity of a stream-sound output: 200 ms of stereo at the device rate, at least
// 100 ms at 48 kHz.
std::size_t stream_ring_capacity(unsigned device_rate);
// The worker keeps the ring about 85 % full.
std::size_t stream_fill_target(std::size_t ring_capacity);

// The volume a user may set, limited to 0..2 (a value that is not a number mutes).
float clamp_stream_volume(float volume);

// Lowers the stream while voices play: a fast-attack, slow-release envelope of the voice
// level sets a target gain (floor 0.25), which the gain follows by at most 1/240 per sample.
class DuckingGain {
  public:
    static constexpr float kStep = 1.0f / 240.0f;
    static constexpr float kFloor = 0.25f;
    static constexpr float kThreshold = 0.005f;

    // Moves the envelope once for this frame, then ramps and applies the gain per sample.
    void apply(float voice_level, std::span<float> samples);

    float envelope() const { return envelope_; }
    float gain() const { return gain_; }

  private:
    float envelope_ = 0.0f;
    float gain_ = 1.0f;
};

// Appends each whole stereo pair to `left` and `right`; a volume other than 1 scales both
// values and limits them to -0.99..0.99. An unpaired last sample is ignored.
void append_with_volume(std::span<const float> interleaved, float volume, std::vector<float>& left,
                        std::vector<float>& right);

}  // namespace audio::stream
