/*
 * Grabs the small part of the X screen that holds the stamp, copies it into a buffer of 4 bytes
 * per pixel and has screen_stamp decode it there. The stamp carries only the low bits of a
 * millisecond clock, so a separate step rebuilds the full time from the current one. A last step
 * condenses a list of times into percentiles and a maximum.
 */
#include "drawn_stamps.hpp"

#include <algorithm>
#include <cstring>

#include "bench_support/stats.hpp"

// Last: Xlib's macros would rename names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace glass_to_glass {

// Works out the area and sizes the buffer once for all reads, so a picture drawn elsewhere or at
// another size needs a new reader.
DrawnStampReader::DrawnStampReader(Display* display, screen_stamp::Layout layout,
                                   std::uint32_t screen_width, std::uint32_t screen_height,
                                   DrawnPicture picture)
    : display_(display),
      layout_(layout),
      screen_width_(screen_width),
      screen_height_(screen_height),
      picture_(picture),
      area_(screen_stamp::sampled_area(layout, picture.width, picture.height, screen_width,
                                       screen_height)),
      pixels_(std::size_t{area_.width} * area_.height * 4) {}

std::optional<std::uint64_t> DrawnStampReader::read() {
    if (area_.width == 0 || area_.height == 0) {
        return std::nullopt;
    }
    // The area is relative to the picture, so the picture's corner is added. The rectangle must
    // lie inside the screen, or the X server answers with an error.
    XImage* image = XGetImage(
        display_, DefaultRootWindow(display_), static_cast<int>(picture_.x + area_.x),
        static_cast<int>(picture_.y + area_.y), area_.width, area_.height, AllPlanes, ZPixmap);
    if (image == nullptr) {
        return std::nullopt;
    }
    // The reading adds the three colour bytes of each pixel, so their order does not matter:
    // 32-bit pixels are taken as they come.
    for (std::uint32_t y = 0; y < area_.height; ++y) {
        std::uint8_t* row = pixels_.data() + std::size_t{y} * area_.width * 4;
        if (image->bits_per_pixel == 32) {
            // Goes row by row because the image's rows may be padded, while the buffer's are not.
            std::memcpy(row, image->data + std::size_t(y) * std::size_t(image->bytes_per_line),
                        std::size_t{area_.width} * 4);
            continue;
        }
        for (std::uint32_t x = 0; x < area_.width; ++x) {
            const unsigned long pixel = XGetPixel(image, static_cast<int>(x), static_cast<int>(y));
            std::uint8_t* p = row + std::size_t{x} * 4;
            p[0] = static_cast<std::uint8_t>(pixel >> 16);
            p[1] = static_cast<std::uint8_t>(pixel >> 8);
            p[2] = static_cast<std::uint8_t>(pixel);
        }
    }
    XDestroyImage(image);
    return screen_stamp::read(
        pixels_.data(), area_.width, area_.height,
        screen_stamp::Placement{-area_.x, -area_.y, picture_.width, picture_.height}, layout_,
        screen_width_, screen_height_);
}

double stamp_time_ms(std::uint64_t stamp, double now_ms) {
    const auto whole = static_cast<std::uint64_t>(now_ms);
    // The masked subtraction holds across a wrap: with the clock's low bits at 5 and a stamp 10
    // below the wrap, the age is 15. The stamp must not be ahead of now_ms, or it counts as almost
    // a full cycle old.
    const std::uint64_t age =
        ((whole & screen_stamp::VALUE_MASK) - stamp) & screen_stamp::VALUE_MASK;
    return static_cast<double>(whole - age);
}

Figures figures_of(const std::vector<double>& glass_ms) {
    if (glass_ms.empty()) {
        return {};
    }
    return {glass_ms.size(), bench_support::percentile(glass_ms, 0.50),
            bench_support::percentile(glass_ms, 0.95),
            *std::max_element(glass_ms.begin(), glass_ms.end())};
}

}  // namespace glass_to_glass
