#pragma once

// Pictures for the chat tests: a smooth gradient as a screenshot compresses, noise that does
// not, and a valid PNG that declares 20000 x 20000 pixels in a few KB.

#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/ui/clipboard_image.hpp"

namespace desktop::chat::chat_testing {

inline ui::RgbaImage gradient(int w, int h) {
    ui::RgbaImage out{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4, 255)};
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            auto* px = &out.pixels[(std::size_t(y) * w + x) * 4];
            px[0] = std::uint8_t(x * 255 / w);
            px[1] = std::uint8_t(y * 255 / h);
            px[2] = 160;
        }
    }
    return out;
}

inline Png gradient_png(int w, int h) {
    auto png = encode_rgb_png(gradient(w, h));
    EXPECT_TRUE(png);
    return png ? std::move(png).value() : Png{};
}

// Random pixels, which no deflate shrinks: a 1280 x 720 one is a PNG of about 2.7 MB.
inline Png noise_png(int w, int h) {
    std::mt19937 random(11);
    ui::RgbaImage picture{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4, 255)};
    for (auto& byte : picture.pixels) {
        byte = std::uint8_t(random());
    }
    auto png = encode_rgb_png(picture);
    EXPECT_TRUE(png);
    return png ? std::move(png).value() : Png{};
}

inline void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(std::uint8_t(v >> shift));
    }
}

inline void put_chunk(std::vector<std::uint8_t>& out, const char* type,
                      const std::vector<std::uint8_t>& data) {
    put_u32(out, std::uint32_t(data.size()));
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    put_u32(out, std::uint32_t(crc32(0, out.data() + start, uInt(out.size() - start))));
}

// A valid all-black 1-bit grey PNG of any size, small on disk whatever its pixel count.
inline std::vector<std::uint8_t> black_png(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<std::uint8_t> header;
    put_u32(header, width);
    put_u32(header, height);
    header.insert(header.end(), {1, 0, 0, 0, 0});
    put_chunk(out, "IHDR", header);
    z_stream z{};
    deflateInit(&z, 9);
    const std::vector<std::uint8_t> row(1 + (width + 7) / 8, 0);
    std::vector<std::uint8_t> data(1 << 16), compressed;
    for (std::uint32_t y = 0; y < height; ++y) {
        z.next_in = const_cast<Bytef*>(row.data());
        z.avail_in = uInt(row.size());
        do {
            z.next_out = data.data();
            z.avail_out = uInt(data.size());
            deflate(&z, y + 1 == height ? Z_FINISH : Z_NO_FLUSH);
            compressed.insert(compressed.end(), data.data(), z.next_out);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    put_chunk(out, "IDAT", compressed);
    put_chunk(out, "IEND", {});
    return out;
}

// 20000 x 20000 pixels in a few KB: 400 million pixels once decoded.
inline std::vector<std::uint8_t> bomb_png() {
    return black_png(20'000, 20'000);
}

}  // namespace desktop::chat::chat_testing
