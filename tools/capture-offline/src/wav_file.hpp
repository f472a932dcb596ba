#pragma once

// Reading a sound file (WAV or anything libsndfile reads) as interleaved floats.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace capture_offline {

struct Sound {
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
    std::vector<float> samples;  // interleaved
};

platform::Result<Sound> read_sound(const std::string& path);

}  // namespace capture_offline
