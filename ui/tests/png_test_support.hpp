/*
 * Supplies input for PNG tests: gradient makes an opaque picture whose red follows x and green
 * follows y, and encode_png turns a picture into PNG bytes in memory, throwing when libpng reports
 * a failure.
 */
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

#include <png.h>

#include "ui/png.hpp"

// PNG bytes of an RGBA picture, through libpng's writer.
inline std::vector<std::uint8_t> encode_png(const ui::RgbaImage& image) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(image.width);
    png.height = static_cast<png_uint_32>(image.height);
    png.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    // With a null buffer libpng just works out the size needed; the row stride of 0 means tightly
    // packed rows.
    if (!png_image_write_to_memory(&png, nullptr, &size, 0, image.pixels.data(), 0, nullptr)) {
        throw std::runtime_error("png size");
    }
    std::vector<std::uint8_t> bytes(size);
    if (!png_image_write_to_memory(&png, bytes.data(), &size, 0, image.pixels.data(), 0, nullptr)) {
        throw std::runtime_error("png write");
    }
    bytes.resize(size);
    return bytes;
}

inline ui::RgbaImage gradient(int width, int height) {
    ui::RgbaImage image{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4)};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            auto* p = &image.pixels[(std::size_t(y) * width + x) * 4];
            // The max avoids dividing by zero for a single column. At width 1280, x = 640 gives
            // 127 and x = 1279 gives 255.
            p[0] = std::uint8_t(x * 255 / std::max(1, width - 1));
            p[1] = std::uint8_t(y * 255 / std::max(1, height - 1));
            p[2] = 128;
            p[3] = 255;
        }
    }
    return image;
}
