#pragma once

// Reading screen-stamp's stamp back from where a viewer window drew the shared picture, and
// the figures of the times it took.

#include <cstdint>
#include <optional>
#include <vector>

#include "screen_stamp/stamp.hpp"

struct _XDisplay;

namespace glass_to_glass {

// The shared picture as drawn: its rectangle on the viewer's screen.
struct DrawnPicture {
    int x = 0;
    int y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Reads back only the part of the drawn picture that holds the stamp, so that it can be asked
// often without loading the X server.
class DrawnStampReader {
  public:
    DrawnStampReader(_XDisplay* display, screen_stamp::Layout layout, std::uint32_t screen_width,
                     std::uint32_t screen_height, DrawnPicture picture);
    // The stamp's millisecond value now on the viewer's screen, or none when unreadable.
    std::optional<std::uint64_t> read();

  private:
    _XDisplay* display_;
    screen_stamp::Layout layout_;
    std::uint32_t screen_width_;
    std::uint32_t screen_height_;
    DrawnPicture picture_;
    screen_stamp::Area area_;
    std::vector<std::uint8_t> pixels_;
};

// The painter's whole CLOCK_MONOTONIC millisecond count from the stamp's low 40 bits, taken
// as the latest such count not after `now_ms`.
double stamp_time_ms(std::uint64_t stamp, double now_ms);

struct Figures {
    std::size_t frames = 0;
    double p50 = 0;
    double p95 = 0;
    double max = 0;
};
Figures figures_of(const std::vector<double>& glass_ms);

}  // namespace glass_to_glass
