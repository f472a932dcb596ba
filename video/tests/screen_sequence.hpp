#pragma once

// Screen-like RGBA test pictures: a flat desktop, a moving window whose text-like rows scroll,
// and six flat colour patches that stay put. Also the picture measures the tests and the
// benchmark share.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace video::codec::test {

struct Rgb {
    std::uint8_t r, g, b;
};

struct Patch {
    Rgb colour;
    std::uint32_t x, y, side;  // in the picture's own pixels
};

inline constexpr std::array<Rgb, 6> PATCH_COLOURS = {{
    {0, 0, 0},
    {255, 255, 255},
    {128, 128, 128},
    {255, 0, 0},
    {0, 255, 0},
    {0, 0, 255},
}};

// Where the patches sit in a picture of this size: a row along the bottom-left, clear of the
// window, each at least 32 pixels.
inline std::array<Patch, 6> patches_for(std::uint32_t width, std::uint32_t height) {
    const std::uint32_t side = std::max<std::uint32_t>(32, width / 24);
    std::array<Patch, 6> out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = {PATCH_COLOURS[i], static_cast<std::uint32_t>(side / 2 + i * side * 3 / 2),
                  height - side - side / 2, side};
    }
    return out;
}

class ScreenSequence {
  public:
    ScreenSequence(std::uint32_t width, std::uint32_t height) : width_(width), height_(height) {}

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }

    // Picture number n; the window moves and its text scrolls from one to the next.
    std::vector<std::uint8_t> picture(std::uint32_t n) const {
        std::vector<std::uint8_t> rgba(std::size_t{width_} * height_ * 4);
        fill(rgba, 0, 0, width_, height_, {38, 44, 56});

        const std::uint32_t window_w = width_ / 2;
        const std::uint32_t window_h = height_ / 2;
        const std::uint32_t wx = (width_ / 8 + n * 6) % (width_ - window_w);
        const std::uint32_t wy = height_ / 10 + (n * 2) % (height_ / 8 + 1);
        const std::uint32_t bar = std::max<std::uint32_t>(8, height_ / 40);
        fill(rgba, wx, wy, window_w, bar, {60, 90, 160});
        fill(rgba, wx, wy + bar, window_w, window_h - bar, {240, 240, 236});

        // Text: lines of dark glyph-like marks in words, on the window's light background; the
        // content scrolls by a pixel row per picture.
        const std::uint32_t line = std::max<std::uint32_t>(12, height_ / 45);
        const std::uint32_t glyph_h = line / 2;
        const std::uint32_t glyph_w = std::max<std::uint32_t>(3, line * 4 / 10);
        const std::uint32_t gap = std::max<std::uint32_t>(2, glyph_w / 3);
        const std::uint32_t scroll = n;
        for (std::uint32_t ty = wy + bar + 4; ty + line < wy + window_h; ty += line) {
            const std::uint32_t text_row = (ty - wy + scroll) / line;
            const std::uint32_t shift = (ty - wy + scroll) % line;
            std::uint32_t tx = wx + 8;
            std::uint32_t seed = text_row * 2654435761u;
            while (tx + glyph_w < wx + window_w - 8) {
                seed = seed * 1103515245u + 12345u;
                const std::uint32_t kind = (seed >> 16) % 8;
                if (kind >= 6) {
                    tx += glyph_w * 2;  // between words
                    continue;
                }
                const std::uint32_t w = glyph_w - (kind % 2);
                const std::uint32_t h = glyph_h + (kind == 1 ? glyph_h / 2 : 0);
                const std::uint32_t top = ty + line - shift - h;
                if (top > wy + bar && top + h < wy + window_h) {
                    fill(rgba, tx, top, w, h, Rgb{24, 24, 28});
                }
                tx += w + gap;
            }
        }

        for (const Patch& p : patches_for(width_, height_)) {
            fill(rgba, p.x, p.y, p.side, p.side, p.colour);
        }
        return rgba;
    }

  private:
    void fill(std::vector<std::uint8_t>& rgba, std::uint32_t x, std::uint32_t y, std::uint32_t w,
              std::uint32_t h, Rgb colour) const {
        const std::uint32_t x_end = std::min(width_, x + w);
        const std::uint32_t y_end = std::min(height_, y + h);
        for (std::uint32_t row = y; row < y_end; ++row) {
            std::uint8_t* p = rgba.data() + (std::size_t{row} * width_ + x) * 4;
            for (std::uint32_t col = x; col < x_end; ++col, p += 4) {
                p[0] = colour.r;
                p[1] = colour.g;
                p[2] = colour.b;
                p[3] = 255;
            }
        }
    }

    std::uint32_t width_;
    std::uint32_t height_;
};

// Peak signal-to-noise ratio of the R, G and B samples of two pictures of one size, in dB.
inline double psnr_rgb(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    double squared = 0;
    std::size_t samples = 0;
    for (std::size_t i = 0; i + 3 < a.size() && i + 3 < b.size(); i += 4) {
        for (std::size_t c = 0; c < 3; ++c) {
            const double d = double(a[i + c]) - double(b[i + c]);
            squared += d * d;
        }
        samples += 3;
    }
    if (squared == 0) {
        return 99.0;
    }
    return 10.0 * std::log10(255.0 * 255.0 / (squared / double(samples)));
}

inline Rgb pixel_at(const std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t x,
                    std::uint32_t y) {
    const std::uint8_t* p = rgba.data() + (std::size_t{y} * width + x) * 4;
    return {p[0], p[1], p[2]};
}

}  // namespace video::codec::test
