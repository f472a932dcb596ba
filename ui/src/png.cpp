/*
 * Reads PNG bytes into RGBA pixels, scales them and hands them to FLTK. Decoding first parses the
 * header by hand and checks the declared size, so an oversized picture is refused before libpng
 * runs or a pixel buffer is allocated. Failures in reading come back as error results, while the
 * FLTK conversion signals them with a null pointer. Pixels stay in straight alpha throughout, four
 * bytes each, with rows packed without padding.
 */
#include "ui/png.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>

#include <png.h>

namespace ui {

namespace {

constexpr std::array<std::uint8_t, 8> SIGNATURE{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

std::uint32_t big_endian(const std::uint8_t* p) {
    // Each byte is widened before the shift, since shifting a promoted int by 24 could reach the
    // sign bit.
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

}  // namespace

platform::Result<PngSize> read_png_size(std::span<const std::uint8_t> bytes) {
    // Signature, then the IHDR chunk: length 13, type, width, height.
    if (bytes.size() < 8 + 8 + 13 ||
        !std::equal(SIGNATURE.begin(), SIGNATURE.end(), bytes.data())) {
        return platform::fail("not a PNG picture");
    }
    const auto* chunk = bytes.data() + 8;
    if (big_endian(chunk) != 13 || std::memcmp(chunk + 4, "IHDR", 4) != 0) {
        return platform::fail("PNG picture without a header chunk");
    }
    const PngSize size{big_endian(chunk + 8), big_endian(chunk + 12)};
    if (size.width == 0 || size.height == 0) {
        return platform::fail("PNG picture of zero size");
    }
    return size;
}

platform::Result<RgbaImage> decode_png(std::span<const std::uint8_t> bytes, PngLimits limits) {
    auto size = read_png_size(bytes);
    if (!size) {
        return size.error();
    }
    // RgbaImage stores its sides as int, so this bound holds even when the caller passes wider
    // limits.
    if (!limits.admit(*size) || size->width > std::uint32_t{INT32_MAX} ||
        size->height > std::uint32_t{INT32_MAX}) {
        return platform::fail("PNG picture too large: " + std::to_string(size->width) + "x" +
                              std::to_string(size->height));
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
        std::string message = image.message;
        png_image_free(&image);
        return platform::fail("PNG picture unreadable: " + message);
    }
    // The format has to be set before PNG_IMAGE_SIZE, which works out the buffer from it: 4 bytes
    // per pixel for RGBA.
    image.format = PNG_FORMAT_RGBA;
    RgbaImage out{static_cast<int>(image.width), static_cast<int>(image.height), {}};
    out.pixels.resize(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means tightly packed rows, top to bottom. No background is needed because
    // the output keeps its alpha.
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
        std::string message = image.message;
        png_image_free(&image);
        return platform::fail("PNG picture damaged: " + message);
    }
    return out;
}

RgbaImage scale_bilinear(const RgbaImage& source, int width, int height) {
    if (source.width == width && source.height == height) {
        return source;
    }
    RgbaImage out{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4)};
    // A source without pixels gives a fully transparent picture of the requested size.
    if (source.width <= 0 || source.height <= 0) {
        return out;
    }
    const double sx = double(source.width) / width;
    const double sy = double(source.height) / height;
    const auto at = [&](int x, int y, int c) {
        return double(source.pixels[(std::size_t(y) * source.width + x) * 4 + c]);
    };
    for (int y = 0; y < height; ++y) {
        // Sample centres map onto the source's pixel centres.
        const double fy = std::clamp((y + 0.5) * sy - 0.5, 0.0, double(source.height - 1));
        const int y0 = int(fy);
        const int y1 = std::min(y0 + 1, source.height - 1);
        const double wy = fy - y0;
        for (int x = 0; x < width; ++x) {
            const double fx = std::clamp((x + 0.5) * sx - 0.5, 0.0, double(source.width - 1));
            const int x0 = int(fx);
            const int x1 = std::min(x0 + 1, source.width - 1);
            const double wx = fx - x0;
            // Colours are weighted by alpha so transparent pixels do not bleed their colour.
            double weights[4] = {(1 - wx) * (1 - wy), wx * (1 - wy), (1 - wx) * wy, wx * wy};
            const int xs[4] = {x0, x1, x0, x1};
            const int ys[4] = {y0, y0, y1, y1};
            double alpha = 0, rgb[3] = {0, 0, 0};
            for (int k = 0; k < 4; ++k) {
                const double a = at(xs[k], ys[k], 3) * weights[k];
                alpha += a;
                for (int c = 0; c < 3; ++c) {
                    rgb[c] += at(xs[k], ys[k], c) * a;
                }
            }
            auto* px = &out.pixels[(std::size_t(y) * width + x) * 4];
            for (int c = 0; c < 3; ++c) {
                // Dividing by the summed alpha undoes the weighting. Halfway between opaque red
                // and a transparent pixel, alpha is 127.5 and red is 32512.5 / 127.5 = 255, so the
                // edge stays pure red at alpha 128. Where alpha is 0 the division is skipped and
                // the colour is 0.
                px[c] = alpha > 0
                            ? std::uint8_t(std::lround(std::clamp(rgb[c] / alpha, 0.0, 255.0)))
                            : 0;
            }
            px[3] = std::uint8_t(std::lround(std::clamp(alpha, 0.0, 255.0)));
        }
    }
    return out;
}

std::unique_ptr<Fl_RGB_Image> to_fl_image(const RgbaImage& image) {
    // FLTK is given a bare pointer and the dimensions, so the buffer must match them exactly.
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() != std::size_t(image.width) * image.height * 4) {
        return nullptr;
    }
    // Fl_RGB_Image refers to the array it is given without copying it, so it needs one of its own
    // that outlives the source picture.
    auto* bits = new std::uint8_t[image.pixels.size()];
    std::copy(image.pixels.begin(), image.pixels.end(), bits);
    auto fl = std::make_unique<Fl_RGB_Image>(bits, image.width, image.height, 4);
    fl->alloc_array = 1;  // the image frees `bits`
    // Ownership has already passed to the image, so returning here frees the pixels with it.
    if (fl->fail() != 0) {
        return nullptr;
    }
    return fl;
}

}  // namespace ui
