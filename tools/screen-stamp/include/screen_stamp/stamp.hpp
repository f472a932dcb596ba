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

// The value read from an RGBA picture of the whole screen of `screen_width` × `screen_height`,
// scaled to `width` × `height`; none when the marker or the check does not match (no stamp,
// or one caught half drawn).
std::optional<std::uint64_t> read(const std::uint8_t* rgba, std::uint32_t width,
                                  std::uint32_t height, const Layout& layout,
                                  std::uint32_t screen_width, std::uint32_t screen_height);

// Paints the stamp into an RGBA picture of the screen's own size (blocks outside are cut).
void paint(std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height,
           const Layout& layout, std::uint64_t value);

}  // namespace screen_stamp
