#include "screen_stamp/stamp.hpp"

#include <algorithm>

namespace screen_stamp {

std::array<Block, BLOCK_COUNT> blocks(const Layout& layout, std::uint64_t value) {
    std::array<Block, BLOCK_COUNT> out{};
    const auto side = static_cast<std::int32_t>(layout.block);
    for (std::size_t i = 0; i < BLOCK_COUNT; ++i) {
        bool white = false;
        if (i < MARKER.size()) {
            white = MARKER[i];
        } else {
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

// Mean brightness of a small square around a point of the picture; none outside it.
std::optional<unsigned> brightness(const std::uint8_t* rgba, std::uint32_t width,
                                   std::uint32_t height, std::int64_t cx, std::int64_t cy,
                                   std::int64_t radius) {
    if (cx - radius < 0 || cy - radius < 0 || cx + radius >= width || cy + radius >= height) {
        return std::nullopt;
    }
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

}  // namespace

std::optional<std::uint64_t> read(const std::uint8_t* rgba, std::uint32_t width,
                                  std::uint32_t height, const Layout& layout,
                                  std::uint32_t screen_width, std::uint32_t screen_height) {
    if (rgba == nullptr || width == 0 || height == 0 || screen_width == 0 || screen_height == 0) {
        return std::nullopt;
    }
    // A quarter block each way from the centre, in the picture's pixels: clear of the block's
    // edges, which scaling and compression blur.
    const std::int64_t radius =
        std::int64_t{layout.block} *
        std::min(width * 1000 / screen_width, height * 1000 / screen_height) / 4000;
    std::array<bool, BLOCK_COUNT> seen{};
    const auto stamp = blocks(layout, 0);
    for (std::size_t i = 0; i < BLOCK_COUNT; ++i) {
        // Centres in screen pixels, doubled to stay whole, then scaled to the picture.
        const std::int64_t cx2 = 2 * std::int64_t{stamp[i].x} + stamp[i].side;
        const std::int64_t cy2 = 2 * std::int64_t{stamp[i].y} + stamp[i].side;
        const std::int64_t cx = cx2 * width / (2 * std::int64_t{screen_width});
        const std::int64_t cy = cy2 * height / (2 * std::int64_t{screen_height});
        const auto level = brightness(rgba, width, height, cx, cy, radius);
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
        if (b == seen[MARKER.size() + VALUE_BITS + bit]) {
            return std::nullopt;
        }
        value = (value << 1) | (b ? 1 : 0);
    }
    return value;
}

void paint(std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height,
           const Layout& layout, std::uint64_t value) {
    for (const Block& b : blocks(layout, value)) {
        const std::uint8_t level = b.white ? 255 : 0;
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
