/*
 * Checks the path a clipboard picture takes before it is sent: raw bytes become RGBA, the picture
 * is shrunk and encoded until the PNG fits the byte limit, and the preview is laid out around the
 * result. The fitting tests mostly pass in a stub encoder that returns a PNG of a chosen length
 * and records the sizes it is asked for, so the choice of size is tested apart from real
 * compression. One test runs the default encoder on synthetic pictures and reads the result back
 * through libpng.
 */
#include <gtest/gtest.h>

#include <random>

#include <png.h>

#include "desktop/ui/clipboard_image.hpp"

namespace desktop::chat {
namespace {

ui::RgbaImage picture(int w, int h) {
    // Opaque white. The cast widens the product to size_t, so a large picture does not overflow
    // int.
    return {w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4, 255)};
}

// A horizontal gradient, as a screenshot of smooth content compresses.
ui::RgbaImage gradient(int w, int h) {
    auto out = picture(w, h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            auto* px = &out.pixels[(std::size_t(y) * w + x) * 4];
            // Dividing by w rather than w - 1 keeps the last column below 255: for w = 1920, 1919
            // * 255 / 1920 is 254.
            px[0] = std::uint8_t(x * 255 / w);
            px[1] = std::uint8_t(y * 255 / h);
            px[2] = 128;
        }
    }
    return out;
}

ui::RgbaImage noise(int w, int h) {
    auto out = picture(w, h);
    // The fixed seed gives the same picture on each run, so the size it compresses to is
    // repeatable.
    std::mt19937 random(7);
    for (std::size_t i = 0; i < out.pixels.size(); ++i) {
        // Byte 3 of each pixel is alpha and stays opaque.
        out.pixels[i] = i % 4 == 3 ? 255 : std::uint8_t(random());
    }
    return out;
}

TEST(ToRgb, ConvertsEveryChannelCountAndDropsAlphaWithoutBlending) {
    struct Case {
        const char* name;
        int channels;
        std::vector<std::uint8_t> pixel;
        std::array<std::uint8_t, 3> rgb;
    };
    const Case cases[] = {
        {"grey", 1, {77}, {77, 77, 77}},
        {"grey with alpha", 2, {90, 0}, {90, 90, 90}},
        {"rgb", 3, {1, 2, 3}, {1, 2, 3}},
        {"transparent rgba keeps its stored colour", 4, {200, 10, 20, 0}, {200, 10, 20}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto rgb = to_rgb(c.pixel, 1, 1, c.channels);
        ASSERT_TRUE(rgb) << rgb.error().message;
        // Alpha comes back as 255 whatever went in, and a zero alpha does not darken the stored
        // colour.
        EXPECT_EQ(rgb->pixels, (std::vector<std::uint8_t>{c.rgb[0], c.rgb[1], c.rgb[2], 255}));
    }
    // Rows with padding are read at their stride.
    const std::vector<std::uint8_t> padded{1, 2, 3, 9, 4, 5, 6, 9};
    // Each row is one 3-byte pixel at a stride of 4, so the 9s are padding and must not show up in
    // the result.
    auto two_rows = to_rgb(padded, 1, 2, 3, 4);
    ASSERT_TRUE(two_rows);
    EXPECT_EQ(two_rows->pixels, (std::vector<std::uint8_t>{1, 2, 3, 255, 4, 5, 6, 255}));
}

TEST(ToRgb, AShortBufferIsAnError) {
    // 11 bytes, one short of the 12 that 2 x 2 RGB pixels need.
    const std::vector<std::uint8_t> short_data(2 * 2 * 3 - 1);
    auto rgb = to_rgb(short_data, 2, 2, 3);
    ASSERT_FALSE(rgb);
    EXPECT_EQ(rgb.error().message, "bad clipboard image buffer");
    // There are enough bytes for one 5-byte pixel here, so it is the channel count that is
    // refused.
    EXPECT_FALSE(to_rgb(short_data, 1, 1, 5));
}

TEST(FitForSending, BoundsTheLongerSideAndScalesEachAttemptFromTheOriginal) {
    std::vector<std::pair<int, int>> attempts;
    const PngEncoder small = [&](const ui::RgbaImage& p) -> platform::Result<Png> {
        attempts.emplace_back(p.width, p.height);
        return Png(100);
    };
    struct Case {
        int w, h;
        int sent_w, sent_h;
    };
    // The longer side is cut to 1280 and the other is truncated: 1000 * 1280 / 3000 gives 426. A
    // side that would vanish stays at 1, as for 5000 x 1, and 200 x 200 is not enlarged.
    const Case cases[] = {
        {1000, 3000, 426, 1280}, {2000, 10, 1280, 6}, {200, 200, 200, 200},
        {1920, 1080, 1280, 720}, {5000, 1, 1280, 1},
    };
    for (const auto& c : cases) {
        attempts.clear();
        auto fitted = fit_for_sending(picture(c.w, c.h), small);
        ASSERT_TRUE(fitted);
        EXPECT_EQ(fitted->width, c.sent_w);
        EXPECT_EQ(fitted->height, c.sent_h);
        EXPECT_EQ(attempts, (std::vector<std::pair<int, int>>{{c.sent_w, c.sent_h}}));
    }
}

TEST(FitForSending, TheLimitIsInclusiveAndEachLargerResultTriesTheNextBound) {
    std::vector<int> widths;
    // Makes an encoder whose output length depends on the width it is handed; any width but 1280
    // and 640 gets the third length.
    auto sized = [&](std::size_t at_1280, std::size_t at_640, std::size_t at_320) {
        return [&widths, at_1280, at_640, at_320](const ui::RgbaImage& p) -> platform::Result<Png> {
            widths.push_back(p.width);
            return Png(p.width == 1280 ? at_1280 : p.width == 640 ? at_640 : at_320);
        };
    };
    auto exact = fit_for_sending(picture(1920, 1080), sized(MAX_IMAGE_BYTES, 1, 1));
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->width, 1280);

    widths.clear();
    auto next = fit_for_sending(picture(1920, 1080), sized(MAX_IMAGE_BYTES + 1, 5, 1));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->width, 640);
    EXPECT_EQ(next->height, 360);
    EXPECT_EQ(widths, (std::vector<int>{1280, 640}));

    widths.clear();
    // The error reports the last attempt in whole KB, truncated: 1,500,000 / 1024 gives 1464.
    auto refused = fit_for_sending(picture(1920, 1080), sized(2'000'000, 2'000'000, 1'500'000));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "image is too large to send (1464 KB after downscaling)");
    EXPECT_EQ(widths, (std::vector<int>{1280, 640, 320}));

    const PngEncoder failing = [](const ui::RgbaImage&) -> platform::Result<Png> {
        return platform::fail("encoder broke");
    };
    EXPECT_EQ(fit_for_sending(picture(10, 10), failing).error().message, "encoder broke");
}

// The colour type and depth libpng reads back.
std::pair<int, int> png_format(const Png& png) {
    // Uses libpng's simplified API, which needs the version set before the call. Only the header
    // is wanted, so the image is freed without reading the pixels. The pair holds the format flags
    // and the width.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    EXPECT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size()));
    const std::pair<int, int> format{int(image.format), int(image.width)};
    png_image_free(&image);
    return format;
}

TEST(FitForSending, RealPngsOfAScreenshotAndOfNoise) {
    auto smooth = fit_for_sending(gradient(1920, 1080));
    ASSERT_TRUE(smooth) << smooth.error().message;
    EXPECT_EQ(smooth->width, 1280);
    EXPECT_EQ(smooth->height, 720);
    EXPECT_LE(smooth->png.size(), MAX_IMAGE_BYTES);
    // 8-bit RGB without alpha.
    EXPECT_EQ(png_format(smooth->png), (std::pair<int, int>{PNG_FORMAT_RGB, 1280}));
    auto back = ui::decode_png(smooth->png);
    ASSERT_TRUE(back);
    // Red is 0 up to x = 7 in the source (7 * 255 / 1920), so scaling cannot lift it in the first
    // pixel.
    EXPECT_EQ(back->pixels[0], 0);
    EXPECT_EQ(back->pixels[2], 128);

    // Noise does not compress: 1280 x 720 x 3 bytes are past the limit, 640 x 360 are not.
    auto rough = fit_for_sending(noise(1920, 1080));
    ASSERT_TRUE(rough) << rough.error().message;
    EXPECT_EQ(rough->width, 640);
    EXPECT_EQ(rough->height, 360);
}

TEST(PreviewLayout, FitsThePreviewIn440x300WithinMinimums) {
    struct Case {
        int w, h;
        std::size_t bytes;
        int iw, ih, width, height, x;
        const char* info;
    };
    // The info text truncates to whole KB but shows at least 1. The width is the preview plus 40,
    // at least 280, and the height is the preview plus 96: 720 * 440 / 1280 gives 247, and 247 +
    // 96 is 343. The preview is centred: (280 - 200) / 2 is 40.
    const Case cases[] = {
        {200, 200, 500, 200, 200, 280, 296, 40, "200×200 — 1 KB"},
        {1280, 6, 4096, 440, 60, 480, 156, 20, "1280×6 — 4 KB"},
        {1280, 720, 900'000, 440, 247, 480, 343, 20, "1280×720 — 878 KB"},
        {10, 10, 70, 80, 60, 280, 156, 100, "10×10 — 1 KB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.info);
        const auto layout = preview_layout(c.w, c.h, c.bytes);
        EXPECT_EQ(layout.preview_w, c.iw);
        EXPECT_EQ(layout.preview_h, c.ih);
        EXPECT_EQ(layout.width, c.width);
        EXPECT_EQ(layout.height, c.height);
        EXPECT_EQ(layout.preview_x, c.x);
        EXPECT_EQ(layout.info, c.info);
    }
}

}  // namespace
}  // namespace desktop::chat
