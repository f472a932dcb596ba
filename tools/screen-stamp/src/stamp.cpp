/*
 * Turns a 64-bit value into a row of black and white blocks, paints the row into an RGBA image and
 * reads it back from a picture of the screen that may be scaled and shifted. Painting and reading
 * both take their geometry from blocks(), so a reader has to pass the layout the painter used and
 * the size of the screen it painted on. Reading samples the middle of each block, then checks the
 * marker, then compares the value bits with an inverted second copy. A sample outside the image, a
 * wrong marker or a pair of equal bits gives nullopt.
 */
#include "screen_stamp/stamp.hpp"

#include <algorithm>

namespace screen_stamp {

// Lays the blocks left to right without gaps: the marker, the value with its highest bit first,
// then the same bits inverted. Bits of the value above VALUE_BITS are dropped.
std::array<Block, BLOCK_COUNT> blocks(const Layout& layout, std::uint64_t value) {
    std::array<Block, BLOCK_COUNT> out{};
    const auto side = static_cast<std::int32_t>(layout.block);
    for (std::size_t i = 0; i < BLOCK_COUNT; ++i) {
        bool white = false;
        if (i < MARKER.size()) {
            white = MARKER[i];
        } else {
            // The modulo starts the second run at the highest bit again. With 40 value bits, the
            // block at MARKER.size() + 40 carries the inverse of the block at MARKER.size().
            const std::size_t bit = (i - MARKER.size()) % VALUE_BITS;
            white = ((value >> (VALUE_BITS - 1 - bit)) & 1) != 0;
            if (i >= MARKER.size() + VALUE_BITS) {
                white = !white;
            }
        }
        out[i] = {layout.x + static_cast<std::int32_t>(i) * side, layout.y, layout.block, white};
    }
    return out;
}

namespace {

// Mean brightness of a small square around a point of the image; none outside it.
std::optional<unsigned> brightness(const std::uint8_t* rgba, std::uint32_t width,
                                   std::uint32_t height, std::int64_t cx, std::int64_t cy,
                                   std::int64_t radius) {
    // The whole square has to fit: with radius 2 and width 100, cx may go from 2 to 97.
    if (cx - radius < 0 || cy - radius < 0 || cx + radius >= width || cy + radius >= height) {
        return std::nullopt;
    }
    // Averages red, green and blue and skips alpha. Radius 0 still covers one pixel, so the
    // division never meets zero samples.
    unsigned sum = 0;
    unsigned samples = 0;
    for (std::int64_t y = cy - radius; y <= cy + radius; ++y) {
        const std::uint8_t* p =
            rgba +
            (static_cast<std::size_t>(y) * width + static_cast<std::size_t>(cx - radius)) * 4;
        for (std::int64_t x = cx - radius; x <= cx + radius; ++x, p += 4) {
            sum += p[0] + p[1] + p[2];
            samples += 3;
        }
    }
    return sum / samples;
}

struct Sample {
    std::int64_t x;
    std::int64_t y;
};

// A quarter block each way from the centre, in the picture's pixels: clear of the block's
// edges, which scaling and compression blur.
std::int64_t sample_radius(const Layout& layout, std::uint32_t picture_width,
                           std::uint32_t picture_height, std::uint32_t screen_width,
                           std::uint32_t screen_height) {
    // Takes the smaller of the two scales, in thousandths, so the square fits the block both ways.
    // A block of 16 from a 1920 × 1080 screen shown at 960 × 540 gives 16 * 500 / 4000 = 2.
    // Callers rule out a zero screen size first.
    return std::int64_t{layout.block} *
           std::min(std::uint64_t{picture_width} * 1000 / screen_width,
                    std::uint64_t{picture_height} * 1000 / screen_height) /
           4000;
}

// The centre of a block in the picture's pixels.
Sample block_centre(const Block& block, std::uint32_t picture_width, std::uint32_t picture_height,
                    std::uint32_t screen_width, std::uint32_t screen_height) {
    // Centres in screen pixels, doubled to stay whole, then scaled to the picture.
    const std::int64_t cx2 = 2 * std::int64_t{block.x} + block.side;
    const std::int64_t cy2 = 2 * std::int64_t{block.y} + block.side;
    // A block at x 40 with side 16 has cx2 = 96; for a 1920 wide screen shown 960 wide this gives
    // 96 * 960 / 3840 = 24.
    return {cx2 * picture_width / (2 * std::int64_t{screen_width}),
            cy2 * picture_height / (2 * std::int64_t{screen_height})};
}

}  // namespace

// width and height describe the buffer, picture the place and size of the scaled screen in it. The
// picture may reach past the buffer, even with a negative corner, as long as the sampled squares
// lie inside.
std::optional<std::uint64_t> read(const std::uint8_t* rgba, std::uint32_t width,
                                  std::uint32_t height, const Placement& picture,
                                  const Layout& layout, std::uint32_t screen_width,
                                  std::uint32_t screen_height) {
    if (rgba == nullptr || width == 0 || height == 0 || picture.width == 0 || picture.height == 0 ||
        screen_width == 0 || screen_height == 0) {
        return std::nullopt;
    }
    const std::int64_t radius =
        sample_radius(layout, picture.width, picture.height, screen_width, screen_height);
    std::array<bool, BLOCK_COUNT> seen{};
    // Only the positions of these blocks are used, so the value passed here does not matter.
    const auto stamp = blocks(layout, 0);
    for (std::size_t i = 0; i < BLOCK_COUNT; ++i) {
        const Sample centre =
            block_centre(stamp[i], picture.width, picture.height, screen_width, screen_height);
        const auto level =
            brightness(rgba, width, height, picture.x + centre.x, picture.y + centre.y, radius);
        if (!level) {
            return std::nullopt;
        }
        seen[i] = *level >= 128;
    }
    if (!std::equal(MARKER.begin(), MARKER.end(), seen.begin())) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (std::size_t bit = 0; bit < VALUE_BITS; ++bit) {
        const bool b = seen[MARKER.size() + bit];
        // A value block and its inverted twin must differ. Flat content, or halves that come from
        // two different stamps, yields an equal pair and no value.
        if (b == seen[MARKER.size() + VALUE_BITS + bit]) {
            return std::nullopt;
        }
        value = (value << 1) | (b ? 1 : 0);
    }
    return value;
}

std::optional<std::uint64_t> read(const std::uint8_t* rgba, std::uint32_t width,
                                  std::uint32_t height, const Layout& layout,
                                  std::uint32_t screen_width, std::uint32_t screen_height) {
    return read(rgba, width, height, Placement{0, 0, width, height}, layout, screen_width,
                screen_height);
}

// Bounds the sampled squares in picture coordinates. The blocks share one row and one radius, so
// the first and the last are enough. A crop of this area is read with the negated corner as its
// placement.
Area sampled_area(const Layout& layout, std::uint32_t picture_width, std::uint32_t picture_height,
                  std::uint32_t screen_width, std::uint32_t screen_height) {
    if (picture_width == 0 || picture_height == 0 || screen_width == 0 || screen_height == 0) {
        return {};
    }
    const std::int64_t radius =
        sample_radius(layout, picture_width, picture_height, screen_width, screen_height);
    const auto stamp = blocks(layout, 0);
    const Sample first =
        block_centre(stamp.front(), picture_width, picture_height, screen_width, screen_height);
    const Sample last =
        block_centre(stamp.back(), picture_width, picture_height, screen_width, screen_height);
    // The 1 counts the centre pixel: radius 3 gives a height of 0 + 6 + 1 = 7.
    return {first.x - radius, first.y - radius,
            static_cast<std::uint32_t>(last.x - first.x + 2 * radius + 1),
            static_cast<std::uint32_t>(last.y - first.y + 2 * radius + 1)};
}

// The vector must already hold width * height * 4 bytes. Parts of blocks outside the image are
// left out.
void paint(std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height,
           const Layout& layout, std::uint64_t value) {
    for (const Block& b : blocks(layout, value)) {
        const std::uint8_t level = b.white ? 255 : 0;
        // The sum is made in 64 bits so that a block far to the right cannot overflow before it is
        // clipped.
        const std::int64_t x_end = std::min<std::int64_t>(width, std::int64_t{b.x} + b.side);
        const std::int64_t y_end = std::min<std::int64_t>(height, std::int64_t{b.y} + b.side);
        for (std::int64_t y = std::max(0, b.y); y < y_end; ++y) {
            for (std::int64_t x = std::max(0, b.x); x < x_end; ++x) {
                std::uint8_t* p =
                    rgba.data() +
                    (static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)) * 4;
                p[0] = p[1] = p[2] = level;
                p[3] = 255;
            }
        }
    }
}

}  // namespace screen_stamp
