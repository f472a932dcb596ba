#pragma once

// The screen-share presets: picture box, frame rate and encoder rates of each.

#include <cstdint>
#include <optional>
#include <string_view>

namespace video {

enum class Quality : std::uint8_t {
    Q720p30 = 0,
    Q720p60 = 1,
    Q1080p30 = 2,
    Q1080p60 = 3,
    Q1440p30 = 4,
};

inline constexpr Quality ALL_QUALITIES[] = {Quality::Q720p30, Quality::Q720p60, Quality::Q1080p30,
                                            Quality::Q1080p60, Quality::Q1440p30};

// The encoder's rate buffer, in bits, the same for every preset.
inline constexpr std::string_view RATE_BUFFER_BITS = "1600000";

struct QualityBox {
    std::uint32_t width;
    std::uint32_t height;
};

// Fixed English, never translated: "720p 30fps" ... "1440p 30fps".
std::string_view quality_label(Quality quality);
// The bounding box the encoded picture is scaled into.
QualityBox quality_box(Quality quality);
std::uint32_t quality_frame_rate(Quality quality);
// Bits per second.
std::uint64_t quality_bit_rate(Quality quality);
std::uint64_t quality_peak_rate(Quality quality);
// Frames between forced keyframes (the encoder's group of pictures).
std::uint32_t quality_keyframe_interval(Quality quality);

// The wire byte: 0..4; anything else is not a preset.
std::optional<Quality> quality_from_value(std::uint8_t value);
// A preset from a command line: "0".."4" or "720p30", "720p60", "1080p30", "1080p60", "1440p30".
std::optional<Quality> parse_quality(std::string_view text);

}  // namespace video
