#pragma once

// A time stamp drawn on the screen as a row of large black and white square blocks, and read
// back from a captured (scaled, compressed) picture of that screen: a marker, the 40 low bits
// of a millisecond count from the most significant down, then the same bits inverted as a
// check.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace screen_stamp {

inline constexpr std::array<bool, 4> MARKER = {true, false, true, true};
inline constexpr std::size_t VALUE_BITS = 40;
inline constexpr std::size_t BLOCK_COUNT = MARKER.size() + 2 * VALUE_BITS;
inline constexpr std::uint64_t VALUE_MASK = (std::uint64_t{1} << VALUE_BITS) - 1;

// Where the stamp sits on the screen: its top-left corner and the side of one block, in
// screen pixels. The blocks run left to right.
struct Layout {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t block = 16;

    std::uint32_t width() const { return block * static_cast<std::uint32_t>(BLOCK_COUNT); }
    std::uint32_t height() const { return block; }
};

struct Block {
    std::int32_t x;
    std::int32_t y;
    std::uint32_t side;
    bool white;
};

// The blocks that show `value` (its low 40 bits).
std::array<Block, BLOCK_COUNT> blocks(const Layout& layout, std::uint64_t value);

// Where a picture of the whole screen, scaled, lies in an image that shows it: its top-left
// corner in the image's pixels (outside the image when only a crop of the picture was read,
// inside when the picture sits in a larger window) and its size.
struct Placement {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The value read from an RGBA image of `width` × `height` that holds the picture of the whole
// screen of `screen_width` × `screen_height` at `picture`; none when the marker or the check
// does not match (no stamp, or one caught half drawn) or the stamp lies outside the image.
std::optional<std::uint64_t> read(const std::uint8_t* rgba, std::uint32_t width,
                                  std::uint32_t height, const Placement& picture,
                                  const Layout& layout, std::uint32_t screen_width,
                                  std::uint32_t screen_height);

// The same, for an image that is the whole picture scaled to `width` × `height`.
std::optional<std::uint64_t> read(const std::uint8_t* rgba, std::uint32_t width,
                                  std::uint32_t height, const Layout& layout,
                                  std::uint32_t screen_width, std::uint32_t screen_height);

// The part of the picture (placed at 0,0 with `picture_width` × `picture_height`) that
// reading looks at: reading a crop of just this area, placed at minus its corner, gives the
// same value as reading the whole picture. Cheap enough to read back many times a second.
struct Area {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
Area sampled_area(const Layout& layout, std::uint32_t picture_width, std::uint32_t picture_height,
                  std::uint32_t screen_width, std::uint32_t screen_height);

// Paints the stamp into an RGBA picture of the screen's own size (blocks outside are cut).
void paint(std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height,
           const Layout& layout, std::uint64_t value);

}  // namespace screen_stamp
