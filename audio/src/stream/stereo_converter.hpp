#pragma once

// A stereo resampler with its own output planes, shared by the stream sound and system
// sound paths: one call converts planar input and a failed call is logged under its owner's
// name, so that the owner only drops that chunk and goes on.

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "audio/resampler.hpp"

namespace audio::stream {

class StereoConverter {
  public:
    // `target` is the owner's log target, `name` what its log lines call the sound
    // ("Stream audio", "System audio").
    StereoConverter(Resampler resampler, const char* target, const char* name);

    std::size_t input_frames_next() const { return resampler_.input_frames_next(); }
    std::size_t output_frames_max() const { return resampler_.output_frames_max(); }

    // Takes input_frames_next() frames from the front of each plane (each holds at least
    // that many); returns the frames now in left() and right(), or nothing once the failure
    // is logged.
    std::optional<std::size_t> convert(std::span<const float> left, std::span<const float> right);

    std::span<const float> left() const { return out_left_; }
    std::span<const float> right() const { return out_right_; }

  private:
    Resampler resampler_;
    const char* target_;
    const char* name_;
    std::vector<float> out_left_;
    std::vector<float> out_right_;
};

}  // namespace audio::stream
