#pragma once

// The level of a stretch of stereo sound over its sounding 20 ms blocks only, so that a
// recording and its playback compare alike whatever silence surrounds them.

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "audio/stream/packets.hpp"

namespace audio::stream {

struct SoundingLevel {
    double dbfs = 0.0;                // RMS of the sounding blocks, dB relative to full scale
    std::size_t sounding_frames = 0;  // 20 ms blocks above the silence threshold
};

class SoundingLevelMeter {
  public:
    // Blocks quieter than this count as silence.
    static constexpr double kSilenceDbfs = -60.0;

    // Adds interleaved 48 kHz stereo; a partial last block waits for more.
    void add(std::span<const float> interleaved);
    // True once a sounding block was added.
    bool heard() const { return sounding_ > 0; }
    std::size_t sounding_blocks() const { return sounding_; }
    // None while nothing but silence was added.
    std::optional<SoundingLevel> level() const;

  private:
    std::vector<float> block_;
    double sum_of_squares_ = 0.0;
    std::size_t samples_ = 0;
    std::size_t sounding_ = 0;
};

// Decodes the packets in order (concealing gaps) and measures them.
std::optional<SoundingLevel> sounding_level_of_packets(
    const std::vector<SystemAudioPacket>& packets);

}  // namespace audio::stream
