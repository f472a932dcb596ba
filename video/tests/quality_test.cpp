/*
 * Pins the quality presets to literal figures, so that a changed number in the library's table
 * fails here. One test looks up each row's figures by preset, then goes the other way, from value,
 * token and digit back to the preset. The other feeds in values and texts that must find no
 * preset.
 */
#include "video/quality.hpp"

#include <gtest/gtest.h>

#include <string>

namespace video {
namespace {

struct Row {
    Quality quality;
    std::uint8_t value;
    std::string_view label;
    std::string_view token;
    std::uint32_t width, height, fps;
    std::uint64_t bit_rate, peak_rate;
    std::uint32_t keyframe_interval;
};

// In these rows the peak is 1.5 times the bit rate, and the keyframe interval spans 8 seconds of
// frames: 480 / 60 = 8.
constexpr Row ROWS[] = {
    {Quality::Q720p30, 0, "720p 30fps", "720p30", 1280, 720, 30, 3'500'000, 5'250'000, 240},
    {Quality::Q720p60, 1, "720p 60fps", "720p60", 1280, 720, 60, 4'500'000, 6'750'000, 480},
    {Quality::Q1080p30, 2, "1080p 30fps", "1080p30", 1920, 1080, 30, 6'000'000, 9'000'000, 240},
    {Quality::Q1080p60, 3, "1080p 60fps", "1080p60", 1920, 1080, 60, 8'000'000, 12'000'000, 480},
    {Quality::Q1440p30, 4, "1440p 30fps", "1440p30", 2560, 1440, 30, 10'000'000, 15'000'000, 240},
};

TEST(Quality, EveryPresetHasItsTableRow) {
    // The loop sees only presets listed in ROWS, so the count catches one added without a row.
    ASSERT_EQ(std::size(ALL_QUALITIES), std::size(ROWS));
    for (const Row& row : ROWS) {
        SCOPED_TRACE(std::string(row.label));
        EXPECT_EQ(static_cast<std::uint8_t>(row.quality), row.value);
        EXPECT_EQ(quality_label(row.quality), row.label);
        EXPECT_EQ(quality_box(row.quality).width, row.width);
        EXPECT_EQ(quality_box(row.quality).height, row.height);
        EXPECT_EQ(quality_frame_rate(row.quality), row.fps);
        EXPECT_EQ(quality_bit_rate(row.quality), row.bit_rate);
        EXPECT_EQ(quality_peak_rate(row.quality), row.peak_rate);
        EXPECT_EQ(quality_keyframe_interval(row.quality), row.keyframe_interval);
        EXPECT_EQ(quality_from_value(row.value), row.quality);
        EXPECT_EQ(parse_quality(row.token), row.quality);
        EXPECT_EQ(parse_quality(std::string(1, static_cast<char>('0' + row.value))), row.quality);
    }
}

TEST(Quality, ValuesAndTokensOutsideTheTableAreRefused) {
    EXPECT_EQ(quality_from_value(5), std::nullopt);
    EXPECT_EQ(quality_from_value(255), std::nullopt);
    // 5 is the first value past the last preset, 4. A full label, a token without its rate, a
    // capital P and a leading space are refused too.
    for (std::string_view text :
         {"", "5", "9", "00", "-1", "720p", "1080P60", "720p 30fps", " 0"}) {
        EXPECT_EQ(parse_quality(text), std::nullopt) << text;
    }
}

}  // namespace
}  // namespace video
