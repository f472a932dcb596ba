// The sounding-block level that the share tools compare.

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "audio/stream/level.hpp"

namespace audio::stream {
namespace {

// Interleaved stereo with the same 1 kHz sine in both channels; a period is 48 frames.
std::vector<float> tone(float amplitude, std::size_t frames) {
    std::vector<float> out(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) {
        out[2 * i] = out[2 * i + 1] =
            amplitude * std::sin(2.0f * 3.14159265f * 1000.0f * i / 48000.0f);
    }
    return out;
}

TEST(SoundingLevel, SilenceAroundASoundDoesNotChangeItsLevel) {
    SoundingLevelMeter meter;
    EXPECT_FALSE(meter.level());
    meter.add(std::vector<float>(5 * 1920, 0.0f));
    meter.add(std::vector<float>(1920, 0.0001f));  // -80 dBFS counts as silence
    EXPECT_FALSE(meter.heard());
    meter.add(tone(0.5f, 48000));
    meter.add(std::vector<float>(7 * 1920, 0.0f));
    ASSERT_TRUE(meter.level());
    // 48000 frames are 50 blocks of 960 (1920 floats each); the six silent blocks before and seven
    // after are not counted.
    EXPECT_EQ(meter.level()->sounding_frames, 50u);
    // A sine's RMS is its amplitude over the square root of 2: 0.354, or about -9.03 dBFS.
    EXPECT_NEAR(meter.level()->dbfs, 20.0 * std::log10(0.5 / std::sqrt(2.0)), 0.05);
}

}  // namespace
}  // namespace audio::stream
