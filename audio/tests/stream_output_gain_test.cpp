// Ducking, volume and ring sizing of stream-sound playback.

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "stream/output_gain.hpp"

namespace audio::stream {
namespace {

TEST(StreamRing, CapacityAndFillTargetFollowTheDeviceRate) {
    struct Case {
        unsigned rate;
        std::size_t capacity;
        std::size_t target;
    };
    for (const Case& c : {Case{44100, 9600, 8160}, Case{48000, 9600, 8160},
                          Case{96000, 19200, 16320}, Case{192000, 38400, 32640}}) {
        EXPECT_EQ(stream_ring_capacity(c.rate), c.capacity) << c.rate;
        EXPECT_EQ(stream_fill_target(stream_ring_capacity(c.rate)), c.target) << c.rate;
    }
}

TEST(StreamVolume, IsLimitedToZeroToTwo) {
    EXPECT_EQ(clamp_stream_volume(3.0f), 2.0f);
    EXPECT_EQ(clamp_stream_volume(-1.0f), 0.0f);
    EXPECT_EQ(clamp_stream_volume(0.5f), 0.5f);
    EXPECT_EQ(clamp_stream_volume(std::numeric_limits<float>::quiet_NaN()), 0.0f);
}

TEST(StreamVolume, UnityLeavesSamplesUntouchedAndOtherValuesScaleAndClamp) {
    const std::vector<float> frame = {1.5f, -1.5f, 0.25f, -0.25f, 0.7f};
    std::vector<float> left, right;
    append_with_volume(frame, 1.0f, left, right);
    EXPECT_EQ(left, (std::vector<float>{1.5f, 0.25f}));  // the unpaired 0.7 is ignored
    EXPECT_EQ(right, (std::vector<float>{-1.5f, -0.25f}));

    left.clear();
    right.clear();
    append_with_volume(frame, 2.0f, left, right);
    EXPECT_EQ(left, (std::vector<float>{0.99f, 0.5f}));
    EXPECT_EQ(right, (std::vector<float>{-0.99f, -0.5f}));

    left.clear();
    right.clear();
    append_with_volume(frame, 0.0f, left, right);
    EXPECT_EQ(left, (std::vector<float>{0.0f, 0.0f}));
}

// Runs `frames` 20 ms frames of 1.0 through the ducking at a steady voice level; returns every
// gain applied, sample by sample.
std::vector<float> duck(DuckingGain& ducking, float voice_level, int frames) {
    std::vector<float> gains;
    for (int f = 0; f < frames; ++f) {
        std::vector<float> frame(1920, 1.0f);
        ducking.apply(voice_level, frame);
        gains.insert(gains.end(), frame.begin(), frame.end());
    }
    return gains;
}

TEST(StreamDucking, VoiceLevelOfOneTenthLowersToTheFloorIn180Samples) {
    DuckingGain ducking;
    const auto gains = duck(ducking, 0.1f, 20);
    EXPECT_NEAR(gains[0], 1.0f - DuckingGain::kStep, 1e-6);
    // 0.75 / (1/240) = 180 samples (90 stereo pairs) from 1.0 down to 0.25.
    EXPECT_GT(gains[177], 0.25f + 1e-4f);
    EXPECT_NEAR(gains[179], 0.25f, 1e-5);
    for (std::size_t i = 181; i < gains.size(); ++i) {
        ASSERT_EQ(gains[i], DuckingGain::kFloor) << i;
    }
    EXPECT_NEAR(ducking.envelope(), 0.1f, 1e-4);
}

TEST(StreamDucking, QuietVoiceNeverDucks) {
    DuckingGain ducking;
    for (float level : {0.0f, 0.004f}) {
        for (float gain : duck(ducking, level, 10)) {
            ASSERT_EQ(gain, 1.0f) << level;
        }
    }
}

TEST(StreamDucking, GainRecoversSlowlyAfterTheVoiceStops) {
    DuckingGain ducking;
    duck(ducking, 0.1f, 5);
    ASSERT_EQ(ducking.gain(), DuckingGain::kFloor);
    // The envelope falls by a tenth per frame; the target only rises above the floor once the
    // envelope is below 0.02, after a dozen frames of silence.
    std::vector<float> empty;
    for (int f = 0; f < 12; ++f) {
        ducking.apply(0.0f, empty);
    }
    EXPECT_EQ(ducking.gain(), DuckingGain::kFloor);  // an empty frame moves no gain
    const auto gains = duck(ducking, 0.0f, 40);
    EXPECT_GT(gains.back(), 0.9f);
    for (std::size_t i = 1; i < gains.size(); ++i) {
        ASSERT_LE(gains[i] - gains[i - 1], DuckingGain::kStep + 1e-6f);
    }
}

}  // namespace
}  // namespace audio::stream
