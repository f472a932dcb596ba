// The viewer's scaler on pictures whose right answer is known: exact copies, flat colours,
// anti-aliased shrinking, no shift, and the same bytes whatever the number of threads.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "desktop/ui/frame_scaler.hpp"

namespace desktop {
namespace {

// The numbers are the pixel's size in bytes, then the byte offsets of red, green and blue. BGRX
// has blue first and its unused byte at offset 3; XRGB has the unused byte at offset 0.
constexpr PixelLayout BGRX{4, 2, 1, 0};
constexpr PixelLayout XRGB{4, 1, 2, 3};

struct Picture {
    int width;
    int height;
    std::vector<std::uint8_t> rgba;
};

// The standard fixes what mt19937 gives for a seed, so a failure repeats with the same picture on
// every machine. The fourth byte of each pixel is noise as well, so a scaler that let it through
// would be seen in the output's filler byte.
Picture noise(int width, int height, unsigned seed) {
    Picture picture{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4)};
    std::mt19937 random(seed);
    for (auto& byte : picture.rgba) {
        byte = static_cast<std::uint8_t>(random());
    }
    return picture;
}

// Calls colour(x, y) for each pixel and takes the result as 0xRRGGBB: 0x20c060 is stored as the
// bytes 0x20, 0xc0, 0x60 and an opaque 255.
template <class Colour>
Picture painted(int width, int height, Colour colour) {
    Picture picture{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4)};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const std::uint32_t rgb = colour(x, y);
            std::uint8_t* pixel = &picture.rgba[(std::size_t(y) * width + x) * 4];
            pixel[0] = static_cast<std::uint8_t>(rgb >> 16);
            pixel[1] = static_cast<std::uint8_t>(rgb >> 8);
            pixel[2] = static_cast<std::uint8_t>(rgb);
            pixel[3] = 255;
        }
    }
    return picture;
}

struct Output {
    int width;
    int height;
    PixelLayout layout;
    std::vector<std::uint8_t> bytes;

    // stride() runs while the members are still being initialised and reads width and layout, so
    // both must stay declared before bytes. The 0xee filling marks bytes that nobody has written.
    Output(int w, int h, PixelLayout l)
        : width(w), height(h), layout(l), bytes(std::size_t(stride()) * h, 0xee) {}
    // Rows padded, as an X image's may be.
    int stride() const { return width * layout.bytes + 8; }
    // The target points into bytes, so it can be used only while this Output lives and bytes keeps
    // its storage.
    ScaleTarget target() { return {bytes.data(), stride(), width, height, layout}; }
    // Puts the channels back in the order 0xRRGGBB whatever the layout, so one wanted value serves
    // all layouts.
    std::uint32_t rgb(int x, int y) const {
        const std::uint8_t* pixel =
            &bytes[std::size_t(y) * stride() + std::size_t(x) * layout.bytes];
        return std::uint32_t{pixel[layout.red]} << 16 | std::uint32_t{pixel[layout.green]} << 8 |
               pixel[layout.blue];
    }
};

// Makes a new scaler for each call, so the constant frame number 1 can't match a picture kept from
// an earlier call.
Output scaled(const Picture& picture, int width, int height, PixelLayout layout, int threads = 4) {
    Output out(width, height, layout);
    FrameScaler scaler(threads);
    EXPECT_TRUE(scaler.scale(picture.rgba.data(), static_cast<std::uint32_t>(picture.width),
                             static_cast<std::uint32_t>(picture.height), 1, out.target()));
    return out;
}

TEST(FrameScaler, AnEqualSizeIsAnExactCopyInEveryLayout) {
    // Odd sizes, so that neither the rows nor the columns divide evenly among threads or blocks of
    // pixels.
    const Picture picture = noise(67, 31, 1);
    for (const PixelLayout layout : {BGRX, XRGB, RGB24}) {
        // Names the layout in a failure by its digits: 4 * 100 + 2 * 10 + 0 = 420 for BGRX, 413
        // for XRGB.
        SCOPED_TRACE(layout.bytes * 100 + layout.red * 10 + layout.blue);
        const Output out = scaled(picture, 67, 31, layout);
        for (int y = 0; y < 31; ++y) {
            for (int x = 0; x < 67; ++x) {
                const std::uint8_t* in = &picture.rgba[(std::size_t(y) * 67 + x) * 4];
                const std::uint32_t want = std::uint32_t{in[0]} << 16 | in[1] << 8 | in[2];
                ASSERT_EQ(out.rgb(x, y), want) << x << "," << y;
                if (layout.bytes == 4) {
                    // The four offsets 0 to 3 add up to 6, so what the three colours leave is the
                    // unused byte: 6 - 2 - 1 - 0 = 3 for BGRX and 6 - 1 - 2 - 3 = 0 for XRGB. It
                    // must be written as 0, not left at 0xee.
                    const int filler = 6 - layout.red - layout.green - layout.blue;
                    ASSERT_EQ(out.bytes[std::size_t(y) * out.stride() + x * 4 + filler], 0);
                }
            }
            // The row's padding is not the scaler's to write.
            ASSERT_EQ(out.bytes[std::size_t(y) * out.stride() + 67 * layout.bytes], 0xee);
        }
    }
}

TEST(FrameScaler, PicturesOfKnownContentComeOutRight) {
    // Three different channel values, so that two swapped channels can't pass as the right colour.
    const auto flat = [](int, int) { return 0x20c060U; };
    const auto checker = [](int x, int y) { return (x + y) % 2 ? 0xffffffU : 0U; };
    struct Case {
        const char* name;
        Picture picture;
        int width;
        int height;
        // The wanted colour at (x, y) and how far each channel may be from it.
        std::uint32_t (*want)(int x, int y);
        int tolerance;
    };
    // Halving the checkerboard averages 0 and 255 to 127.5, which may round either way, hence the
    // tolerance of 1. In the ramp, source pixels 20 and 21 both hold 20 / 2 = 10, so output pixel
    // 10 must be 10 as well. A flat colour leaves nothing to round and must be exact.
    const std::vector<Case> cases = {
        {"a flat colour shrunk stays that colour", painted(1920, 1080, flat), 1600, 900,
         [](int, int) { return 0x20c060U; }, 0},
        {"a flat colour enlarged stays that colour", painted(640, 360, flat), 1862, 1048,
         [](int, int) { return 0x20c060U; }, 0},
        {"a one-pixel checkerboard halved is an even grey, not a pattern",
         painted(400, 300, checker), 200, 150, [](int, int) { return 0x808080U; }, 1},
        {"a ramp halved keeps its place: no shift",
         painted(512, 4, [](int x, int) { return std::uint32_t(x / 2) * 0x010101U; }), 256, 2,
         [](int x, int) { return std::uint32_t(x) * 0x010101U; }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Output out = scaled(c.picture, c.width, c.height, BGRX);
        // The largest error over the whole picture is checked once per case, so a bad picture
        // gives one failure with its size and not one for each pixel.
        int worst = 0;
        for (int y = 0; y < c.height; ++y) {
            // The ramp's ends reach past the picture, where the edge pixel stands in.
            for (int x = 1; x + 1 < c.width; ++x) {
                const std::uint32_t got = out.rgb(x, y);
                const std::uint32_t want = c.want(x, y);
                // Blue, green and red are compared apart, since a difference of the packed values
                // would weigh red far more than blue.
                for (int shift : {0, 8, 16}) {
                    worst = std::max(
                        worst, std::abs(int((got >> shift) & 0xff) - int((want >> shift) & 0xff)));
                }
            }
        }
        EXPECT_LE(worst, c.tolerance);
    }
}

// Each thread writes its own band of rows: the picture must come out as one thread makes it.
TEST(FrameScaler, ThreadsGiveTheSameBytesAsOne) {
    const Picture picture = noise(1917, 1079, 2);
    // Two shrunk sizes, one enlarged, and one with only 3 rows, fewer than the 4 or 7 threads
    // asked for, so that some threads can have no row of their own.
    for (const auto& [width, height] :
         {std::pair{1001, 563}, std::pair{1862, 1048}, std::pair{2500, 1407}, std::pair{7, 3}}) {
        SCOPED_TRACE(width);
        const Output one = scaled(picture, width, height, BGRX, 1);
        const Output four = scaled(picture, width, height, BGRX, 4);
        const Output seven = scaled(picture, width, height, BGRX, 7);
        // Compared with == inside EXPECT_TRUE, because EXPECT_EQ would try to print buffers of up
        // to 14 MB. The row padding is compared too.
        EXPECT_TRUE(one.bytes == four.bytes);
        EXPECT_TRUE(one.bytes == seven.bytes);
    }
}

// scaled() counts the pictures really worked out, while scale() returns true also when the target
// already holds the right one. Each step below changes one thing and expects the count to rise by
// one, so the order of the steps matters.
TEST(FrameScaler, AScaledPictureIsKeptOnlyWhileNothingChanged) {
    Picture first = noise(64, 48, 3);
    const Picture second = noise(64, 48, 4);
    Output out(32, 24, BGRX);
    FrameScaler scaler;
    ASSERT_TRUE(scaler.scale(first.rgba.data(), 64, 48, 1, out.target()));
    const std::vector<std::uint8_t> shown = out.bytes;
    ASSERT_TRUE(scaler.scale(first.rgba.data(), 64, 48, 1, out.target()));
    EXPECT_EQ(scaler.scaled(), 1U) << "same frame, same target";

    // The storage address, the size and the frame number are all as before; only this flag tells
    // the scaler that the earlier result is gone.
    ScaleTarget renewed = out.target();
    renewed.renewed = true;
    ASSERT_TRUE(scaler.scale(first.rgba.data(), 64, 48, 1, renewed));
    EXPECT_EQ(scaler.scaled(), 2U) << "new storage holds nothing";

    ASSERT_TRUE(scaler.scale(second.rgba.data(), 64, 48, 2, out.target()));
    EXPECT_EQ(scaler.scaled(), 3U) << "a new frame";
    EXPECT_FALSE(out.bytes == shown);

    // The frame number stays 2, so only the different storage and layout can cause the work.
    Output other(32, 24, RGB24);
    ASSERT_TRUE(scaler.scale(second.rgba.data(), 64, 48, 2, other.target()));
    EXPECT_EQ(scaler.scaled(), 4U) << "another target";
    // A picture without width is refused with false, even though its frame number is new.
    EXPECT_FALSE(scaler.scale(second.rgba.data(), 0, 48, 3, out.target()));
}

}  // namespace
}  // namespace desktop
