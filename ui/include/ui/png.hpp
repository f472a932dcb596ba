#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <FL/Fl_RGB_Image.H>

#include "platform/result.hpp"

namespace ui {

// 8-bit RGBA pixels, straight alpha, rows top to bottom.
struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
};

struct PngSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Pictures from outside are refused above these before anything is decoded.
inline constexpr std::uint32_t MAX_PNG_SIDE = 16'384;
inline constexpr std::uint64_t MAX_PNG_PIXELS = 16'777'216;

// The largest picture a decode accepts.
struct PngLimits {
    std::uint32_t max_side = MAX_PNG_SIDE;
    std::uint64_t max_pixels = MAX_PNG_PIXELS;

    bool admit(PngSize size) const {
        return size.width <= max_side && size.height <= max_side &&
               std::uint64_t{size.width} * size.height <= max_pixels;
    }
};

// The size the signature and the IHDR chunk declare.
platform::Result<PngSize> read_png_size(std::span<const std::uint8_t> bytes);

// Any PNG colour type and depth to 8-bit RGBA, after checking the declared size against the
// limits (sides up to 2^31 - 1). Truncated or damaged data is an error.
platform::Result<RgbaImage> decode_png(std::span<const std::uint8_t> bytes, PngLimits limits = {});

// Triangle-filter (bilinear) scale to width x height; the same picture when the size matches.
RgbaImage scale_bilinear(const RgbaImage& source, int width, int height);

// An FLTK image of depth 4 that owns a copy of the pixels; nullptr when FLTK rejects it.
std::unique_ptr<Fl_RGB_Image> to_fl_image(const RgbaImage& image);

}  // namespace ui
