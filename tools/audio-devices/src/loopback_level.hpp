#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/audio/host.hpp"
#include "platform/result.hpp"

namespace audio_devices {

struct LoopbackLevel {
    std::string device;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    std::string format;
    std::uint64_t frames = 0;  // stereo frames taken from the ring
    double rms = 0.0;          // over both sides
    double peak = 0.0;
    std::uint64_t overruns = 0;
};

// Records the default output's loopback for `duration` from its first data on (waiting up to
// 3 s more for it) through the sample ring and the loopback callback, as the system-sound
// capture does.
platform::Result<LoopbackLevel> measure_loopback(platform::audio::Host& host,
                                                 std::chrono::milliseconds duration);

std::string format_level(const LoopbackLevel& level);

}  // namespace audio_devices
