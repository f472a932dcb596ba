#include <gtest/gtest.h>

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

}  // namespace
}  // namespace video::capture
