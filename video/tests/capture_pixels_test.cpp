#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "video/capture/pixels.hpp"

namespace video::capture {
namespace {

// Rows of B, G, R, X bytes with padding at each row's end, as an X image may have them.
TEST(BgrxToRgba, SwapsRedAndBlueSetsAlphaAndSkipsRowPadding) {
    const std::vector<std::uint8_t> source = {
        // row 0: two pixels, then 4 bytes of padding
        0x10,
        0x20,
        0x30,
        0x00,
        0xff,
        0x00,
        0x00,
        0x77,
        0xee,
        0xee,
        0xee,
        0xee,
        // row 1
        0x00,
        0x00,
        0xff,
        0x12,
        0x01,
        0x02,
        0x03,
        0xff,
        0xee,
        0xee,
        0xee,
        0xee,
    };
    std::vector<std::uint8_t> out(2 * 2 * 4 + 4, 0xaa);
    bgrx_to_rgba(source.data(), 12, 2, 2, out.data());
    const std::vector<std::uint8_t> expected = {
        0x30, 0x20, 0x10, 0xff, 0x00, 0x00, 0xff, 0xff,  // row 0
        0xff, 0x00, 0x00, 0xff, 0x03, 0x02, 0x01, 0xff,  // row 1
        0xaa, 0xaa, 0xaa, 0xaa,                          // untouched beyond the picture
    };
    EXPECT_EQ(out, expected);
}

TEST(BgrxToRgba, TightRowsConvertAsOneRun) {
    // Long enough for the vectorised body and an odd tail.
    constexpr std::uint32_t width = 37;
    constexpr std::uint32_t height = 3;
    std::vector<std::uint8_t> source(width * height * 4);
    for (std::size_t i = 0; i < source.size(); ++i) {
        source[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    std::vector<std::uint8_t> out(source.size());
    bgrx_to_rgba(source.data(), width * 4, width, height, out.data());
    for (std::size_t p = 0; p < std::size_t{width} * height; ++p) {
        ASSERT_EQ(out[p * 4 + 0], source[p * 4 + 2]) << p;
        ASSERT_EQ(out[p * 4 + 1], source[p * 4 + 1]) << p;
        ASSERT_EQ(out[p * 4 + 2], source[p * 4 + 0]) << p;
        ASSERT_EQ(out[p * 4 + 3], 255) << p;
    }
}

// Bands on other threads: every row lands once, in its own place, for heights that split
// evenly, unevenly and into fewer bands than there are threads, with and without row padding.
TEST(BgrxToRgba, BandsOnWorkersMakeTheOneThreadPicture) {
    codec::BandWorkers workers(3);
    struct Case {
        std::uint32_t width, height, padding;
    };
    for (const Case c : {Case{1366, 768, 0}, Case{1920, 1081, 8}, Case{37, 2, 4}, Case{5, 1, 0}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const std::size_t stride = std::size_t{c.width} * 4 + c.padding;
        std::vector<std::uint8_t> source(stride * c.height);
        for (std::size_t i = 0; i < source.size(); ++i) {
            source[i] = static_cast<std::uint8_t>((i / stride) * 13 + i * 7);
        }
        std::vector<std::uint8_t> want(std::size_t{c.width} * 4 * c.height);
        bgrx_to_rgba(source.data(), stride, c.width, c.height, want.data());
        // Two pictures into one buffer: the second must leave nothing of the first.
        std::vector<std::uint8_t> other(source.size());
        std::transform(source.begin(), source.end(), other.begin(),
                       [](std::uint8_t b) { return static_cast<std::uint8_t>(~b); });
        std::vector<std::uint8_t> got(want.size(), 0);
        bgrx_to_rgba(other.data(), stride, c.width, c.height, got.data(), workers);
        bgrx_to_rgba(source.data(), stride, c.width, c.height, got.data(), workers);
        EXPECT_EQ(got, want);
    }
}

}  // namespace
}  // namespace video::capture
