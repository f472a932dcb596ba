#pragma once

// A still page as people share it: black words in a small font of one-pixel strokes on white
// across the whole width, over a colour chart of full-width stripes and squares with sharp
// vertical edges.

#include <array>
#include <cstdint>
#include <vector>

#include "screen_sequence.hpp"

namespace video::codec::test {

inline constexpr std::array<Rgb, 8> CHART_COLOURS = {{{255, 0, 0},
                                                      {0, 160, 0},
                                                      {0, 0, 255},
                                                      {255, 255, 0},
                                                      {0, 255, 255},
                                                      {255, 0, 255},
                                                      {128, 128, 128},
                                                      {0, 0, 0}}};

// The text fills the rows above this one, the chart those from here down.
inline std::uint32_t chart_top(std::uint32_t height) {
    return height * 7 / 10;
}

// Rows of each full-width stripe of the chart, in the order of CHART_COLOURS; squares follow.
// Even, so that no two colours share a row pair of the 4:2:0 chroma.
inline std::uint32_t chart_stripe_rows(std::uint32_t height) {
    return (height - chart_top(height)) / 2 / static_cast<std::uint32_t>(CHART_COLOURS.size()) &
           ~1u;
}

inline std::vector<std::uint8_t> text_page(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> rgba(std::size_t{width} * height * 4, 255);
    const auto put = [&](std::uint32_t x, std::uint32_t y, Rgb c) {
        std::uint8_t* p = rgba.data() + (std::size_t{y} * width + x) * 4;
        p[0] = c.r;
        p[1] = c.g;
        p[2] = c.b;
    };

    // Lines of words in a small 5 × 7 font, one-pixel strokes as a screen draws small print.
    constexpr std::array<std::array<std::uint8_t, 7>, 10> LETTERS = {{
        {0b00000, 0b00000, 0b01110, 0b00001, 0b01111, 0b10001, 0b01111},  // a
        {0b00000, 0b00000, 0b01110, 0b10001, 0b11111, 0b10000, 0b01110},  // e
        {0b00000, 0b00000, 0b01110, 0b10001, 0b10001, 0b10001, 0b01110},  // o
        {0b00000, 0b00000, 0b10110, 0b11001, 0b10001, 0b10001, 0b10001},  // n
        {0b01100, 0b00100, 0b00100, 0b00100, 0b00100, 0b00100, 0b01110},  // l
        {0b01000, 0b01000, 0b11100, 0b01000, 0b01000, 0b01001, 0b00110},  // t
        {0b00100, 0b00000, 0b01100, 0b00100, 0b00100, 0b00100, 0b01110},  // i
        {0b00000, 0b00000, 0b10110, 0b11001, 0b10000, 0b10000, 0b10000},  // r
        {0b00000, 0b00000, 0b01111, 0b10000, 0b01110, 0b00001, 0b11110},  // s
        {0b00000, 0b00000, 0b11010, 0b10101, 0b10101, 0b10001, 0b10001},  // m
    }};
    constexpr std::uint32_t ADVANCE = 6;
    constexpr std::uint32_t LINE_PITCH = 16;
    const std::uint32_t text_bottom = chart_top(height);
    std::uint32_t seed = 12345;
    const auto next = [&seed](std::uint32_t range) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % range;
    };
    for (std::uint32_t top = 8; top + LINE_PITCH <= text_bottom; top += LINE_PITCH) {
        std::uint32_t left = 8;
        while (true) {
            const std::uint32_t letters = 2 + next(7);
            if (left + letters * ADVANCE > width - 8) {
                break;
            }
            for (std::uint32_t n = 0; n < letters; ++n, left += ADVANCE) {
                const auto& glyph = LETTERS[next(static_cast<std::uint32_t>(LETTERS.size()))];
                for (std::uint32_t row = 0; row < 7; ++row) {
                    for (std::uint32_t col = 0; col < 5; ++col) {
                        if ((glyph[row] >> (4 - col)) & 1) {
                            put(left + col, top + row, {0, 0, 0});
                        }
                    }
                }
            }
            left += ADVANCE;  // between words
        }
    }

    const std::uint32_t stripe = chart_stripe_rows(height);
    for (std::uint32_t y = text_bottom; y < height; ++y) {
        const std::uint32_t in_chart = y - text_bottom;
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::size_t pick = in_chart < stripe * CHART_COLOURS.size()
                                         ? in_chart / stripe
                                         : (x / 40 + in_chart / 40) % CHART_COLOURS.size();
            put(x, y, CHART_COLOURS[pick]);
        }
    }
    return rgba;
}

}  // namespace video::codec::test
