/*
 * Keeps the presets in one table and answers each question about a preset by its row. The enum's
 * number is the row index, so the enum and the table must keep the same order. Numbers and text
 * from outside go through the two parsing functions, which give nothing for an unknown preset.
 */
#include "video/quality.hpp"

#include <array>

namespace video {
namespace {

struct Preset {
    std::string_view label;
    std::string_view token;
    QualityBox box;
    std::uint32_t frame_rate;
    std::uint64_t bit_rate;
};

constexpr std::array<Preset, 5> PRESETS = {{
    {"720p 30fps", "720p30", {1280, 720}, 30, 3'500'000},
    {"720p 60fps", "720p60", {1280, 720}, 60, 4'500'000},
    {"1080p 30fps", "1080p30", {1920, 1080}, 30, 6'000'000},
    {"1080p 60fps", "1080p60", {1920, 1080}, 60, 8'000'000},
    {"1440p 30fps", "1440p30", {2560, 1440}, 30, 10'000'000},
}};

const Preset& preset(Quality quality) {
    // Not range-checked: the value must be a row of the table, which quality_from_value makes sure
    // of for raw numbers.
    return PRESETS[static_cast<std::size_t>(quality)];
}

}  // namespace

std::string_view quality_label(Quality quality) {
    return preset(quality).label;
}

QualityBox quality_box(Quality quality) {
    return preset(quality).box;
}

std::uint32_t quality_frame_rate(Quality quality) {
    return preset(quality).frame_rate;
}

std::uint64_t quality_bit_rate(Quality quality) {
    return preset(quality).bit_rate;
}

std::uint64_t quality_peak_rate(Quality quality) {
    const std::uint64_t rate = quality_bit_rate(quality);
    // Half above the average rate: 3'500'000 gives 5'250'000.
    return rate + rate / 2;
}

std::uint32_t quality_keyframe_interval(Quality quality) {
    // Eight seconds between keyframes at either frame rate.
    return quality_frame_rate(quality) * 8;
}

std::optional<Quality> quality_from_value(std::uint8_t value) {
    if (value >= PRESETS.size()) {
        return std::nullopt;
    }
    return static_cast<Quality>(value);
}

std::optional<Quality> parse_quality(std::string_view text) {
    // A single digit is a row number: "4" gives 1440p30, while "5" to "9" give nothing.
    if (text.size() == 1 && text[0] >= '0' && text[0] <= '9') {
        return quality_from_value(static_cast<std::uint8_t>(text[0] - '0'));
    }
    for (std::size_t i = 0; i < PRESETS.size(); ++i) {
        if (PRESETS[i].token == text) {
            return static_cast<Quality>(i);
        }
    }
    return std::nullopt;
}

}  // namespace video
