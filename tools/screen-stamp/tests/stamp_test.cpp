/*
 * Checks the stamp without a display: values are painted into grey images and read back after
 * shrinking, tearing, cutting, placing in a window, and a trip through the video encoder and
 * decoder. Painting works in screen pixels, while each read gets the size of the picture as well
 * as the size of the screen it came from. Stamps that are damaged or absent must give nullopt, not
 * a wrong number.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "screen_sequence.hpp"
#include "screen_stamp/stamp.hpp"
#include "video/codec/decoder.hpp"
#include "video/codec/encoder.hpp"
#include "video/codec/ffmpeg_init.hpp"

namespace screen_stamp {
namespace {

// No bits, the lowest bit, all bits, two alternating patterns that are each other's inverse in 40
// bits, and an ordinary number.
const std::uint64_t VALUES[] = {0, 1, VALUE_MASK, 0x55'5555'5555, 0xAA'AAAA'AAAA, 123'456'789'012};

// A level of 90 is under the threshold of 128, so unpainted ground reads as black blocks.
std::vector<std::uint8_t> grey(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> rgba(std::size_t{width} * height * 4, 90);
    return rgba;
}

// Nearest-neighbour shrink by a whole factor, the crudest scaling a picture can get.
std::vector<std::uint8_t> shrink(const std::vector<std::uint8_t>& rgba, std::uint32_t width,
                                 std::uint32_t height, std::uint32_t factor) {
    const std::uint32_t w = width / factor;
    const std::uint32_t h = height / factor;
    std::vector<std::uint8_t> out(std::size_t{w} * h * 4);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            // Keeps the top left pixel of each factor × factor square and averages nothing.
            const std::size_t from =
                (std::size_t{y} * factor * width + std::size_t{x} * factor) * 4;
            std::copy_n(rgba.begin() + long(from), 4,
                        out.begin() + long((std::size_t{y} * w + x) * 4));
        }
    }
    return out;
}

TEST(Stamp, ReadsBackWhatWasPaintedAtFullSizeAndShrunk) {
    // At half size a block is 8 pixels wide and is sampled with radius 2, a 5 × 5 square.
    const Layout layout{40, 30, 16};
    for (std::uint64_t value : VALUES) {
        SCOPED_TRACE(value);
        auto screen = grey(1920, 1080);
        paint(screen, 1920, 1080, layout, value);
        EXPECT_EQ(read(screen.data(), 1920, 1080, layout, 1920, 1080), value);
        const auto half = shrink(screen, 1920, 1080, 2);
        EXPECT_EQ(read(half.data(), 960, 540, layout, 1920, 1080), value);
    }
    // Only the low 40 bits travel.
    auto screen = grey(1920, 1080);
    // The 7 sits wholly above bit 39, so only 99 reaches the blocks.
    paint(screen, 1920, 1080, layout, (std::uint64_t{7} << 40) | 99);
    EXPECT_EQ(read(screen.data(), 1920, 1080, layout, 1920, 1080), 99u);
}

TEST(Stamp, NoStampAHalfDrawnOneOrOneCutByTheEdgeIsUnreadable) {
    const Layout layout{40, 30, 16};
    auto plain = grey(1280, 720);
    // Each block reads as black here, so even if the marker matched, the first value bit would
    // equal its check bit.
    EXPECT_EQ(read(plain.data(), 1280, 720, layout, 1280, 720), std::nullopt);

    // The value half of one stamp with the check half of the next.
    auto torn = grey(1280, 720);
    paint(torn, 1280, 720, layout, 1000);
    std::vector<std::uint8_t> next = grey(1280, 720);
    paint(next, 1280, 720, layout, 1001);
    // The check half starts after the marker and one full run of value bits. From this column to
    // the end of the row, the loop below takes pixels from the next stamp.
    const std::uint32_t check_left = layout.x + layout.block * (MARKER.size() + VALUE_BITS);
    for (std::uint32_t y = 0; y < 720; ++y) {
        const std::size_t from = (std::size_t{y} * 1280 + check_left) * 4;
        std::copy(next.begin() + long(from), next.begin() + long((std::size_t{y} + 1) * 1280 * 4),
                  torn.begin() + long(from));
    }
    // 1000 and 1001 differ only in the lowest bit. The value half of 1000 shows 0 there, and the
    // check half of 1001 shows the inverse of 1, also 0; this single equal pair makes the read
    // fail.
    EXPECT_EQ(read(torn.data(), 1280, 720, layout, 1280, 720), std::nullopt);

    // Only 100 pixels remain to the right edge, six blocks of 16 and part of a seventh. The centre
    // of the seventh is at 1180 + 104 = 1284, outside the image.
    const Layout off_edge{1280 - 100, 30, 16};
    auto cut = grey(1280, 720);
    paint(cut, 1280, 720, off_edge, 1000);
    EXPECT_EQ(read(cut.data(), 1280, 720, off_edge, 1280, 720), std::nullopt);
}

// A viewer window shows the picture scaled, between black bars; the bench reads back only the
// stamp's sampled area of that window, many times a second.
TEST(Stamp, ReadsACropOfTheSampledAreaOfAPictureInsideAWindow) {
    const Layout layout{16, 16, 12};
    // The first case fills the window. The others show a 960 × 540 picture, once with bars of 37
    // pixels at the sides (960 + 74 = 1034) and once with bars of 91 above and below (540 + 182 =
    // 722).
    const struct {
        std::uint32_t factor;
        std::int64_t x, y;  // the picture's corner in the window
        std::uint32_t window_width, window_height;
    } cases[] = {
        {1, 0, 0, 1920, 1080},
        {2, 37, 0, 1034, 540},
        {2, 0, 91, 960, 722},
    };
    for (const auto& c : cases) {
        // Gives each case its own number in a failure message: 1000, 2037 and 2091.
        SCOPED_TRACE(c.factor * 1000 + c.x + c.y);
        auto screen = grey(1920, 1080);
        paint(screen, 1920, 1080, layout, 0x12'3456'789A);
        const auto picture = shrink(screen, 1920, 1080, c.factor);
        const std::uint32_t pw = 1920 / c.factor;
        const std::uint32_t ph = 1080 / c.factor;
        std::vector<std::uint8_t> window(std::size_t{c.window_width} * c.window_height * 4, 0);
        for (std::uint32_t y = 0; y < ph; ++y) {
            // Copied row by row, because a window row can be longer than a picture row.
            std::copy_n(picture.begin() + long(std::size_t{y} * pw * 4), pw * 4,
                        window.begin() + long(((std::size_t(c.y) + y) * c.window_width + c.x) * 4));
        }
        EXPECT_EQ(read(window.data(), c.window_width, c.window_height, Placement{c.x, c.y, pw, ph},
                       layout, 1920, 1080),
                  0x12'3456'789Au);

        // The area counts from the picture's corner, so the window offset c.x, c.y is added when
        // the crop is cut out below.
        const Area area = sampled_area(layout, pw, ph, 1920, 1080);
        ASSERT_GT(area.width, 0u);
        ASSERT_GT(area.height, 0u);
        // The crop as the bench takes it, at the window's coordinates of the area; one that
        // lacks the area's last column cannot be read.
        for (const std::uint32_t lack : {0u, 1u}) {
            const std::uint32_t width = area.width - lack;
            std::vector<std::uint8_t> crop(std::size_t{width} * area.height * 4);
            for (std::uint32_t y = 0; y < area.height; ++y) {
                const std::size_t from =
                    ((std::size_t(c.y + area.y) + y) * c.window_width + std::size_t(c.x + area.x)) *
                    4;
                std::copy_n(window.begin() + long(from), width * 4,
                            crop.begin() + long(std::size_t{y} * width * 4));
            }
            // The picture begins left of and above the crop, hence the negative corner. Its full
            // size is still passed, since the scale is worked out from that and not from the crop.
            const auto value = read(crop.data(), width, area.height,
                                    Placement{-area.x, -area.y, pw, ph}, layout, 1920, 1080);
            if (lack == 0) {
                EXPECT_EQ(value, 0x12'3456'789Au);
            } else {
                EXPECT_EQ(value, std::nullopt);
            }
        }
    }
}

// The road a shared screen takes: a 2560 × 1440 screen with moving content, scaled into a
// preset's box and compressed by the real encoder, then decoded.
TEST(Stamp, SurvivesScalingAndCompressionByTheEncoder) {
    video::codec::init_ffmpeg();
    const std::uint32_t W = 2560;
    const std::uint32_t H = 1440;
    const Layout layout{32, 24, 16};
    const video::codec::test::ScreenSequence sequence(W, H);
    for (video::Quality quality : {video::Quality::Q720p30, video::Quality::Q1080p60}) {
        SCOPED_TRACE(std::string(video::quality_label(quality)));
        auto encoder = video::codec::select_encoder(quality);
        ASSERT_TRUE(encoder.ok()) << encoder.error().text();
        auto decoder = video::codec::open_decoder();
        ASSERT_TRUE(decoder.ok()) << decoder.error().text();
        int read_back = 0;
        for (std::uint32_t n = 0; n < 12; ++n) {
            // The stamp is the frame's timestamp plus 5,000,000. A decoded picture can so be
            // checked against its own timestamp, even if the codec hands it out some packets
            // later.
            const std::uint64_t value = 5'000'000 + n * 33;
            video::codec::CapturedImage image{sequence.picture(n), n * 33u, W, H};
            paint(image.rgba, W, H, layout, value);
            auto packets = encoder->encode(image);
            ASSERT_TRUE(packets.ok()) << packets.error().text();
            for (const auto& packet : *packets) {
                auto decoded = decoder->decode(packet);
                ASSERT_TRUE(decoded.ok()) << decoded.error().text();
                // A packet may be taken in without a picture coming out yet.
                if (!decoded->has_value()) {
                    continue;
                }
                const auto& picture = **decoded;
                // The decoded size goes in beside the original W and H, so the blocks are found at
                // whatever size the preset produced.
                EXPECT_EQ(read(picture.rgba.data(), picture.width, picture.height, layout, W, H),
                          5'000'000 + picture.timestamp_ms);
                ++read_back;
            }
        }
        // Twelve frames go in and nothing flushes the codec at the end, so up to two may still be
        // held back.
        EXPECT_GE(read_back, 10);
    }
}

}  // namespace
}  // namespace screen_stamp
