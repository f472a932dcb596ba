#include "video/capture/pixels.hpp"

#include <bit>
#include <cstring>

namespace video::capture {

namespace {

// One pixel as a little-endian word: B | G << 8 | R << 16 | X << 24 becomes
// R | G << 8 | B << 16 | 255 << 24.
inline std::uint32_t swizzle(std::uint32_t bgrx) {
    return ((bgrx >> 16) & 0xffu) | (bgrx & 0xff00u) | ((bgrx & 0xffu) << 16) | 0xff000000u;
}

// A plain loop over whole words with no aliasing between its ends, which GCC and clang turn
// into vector shuffles at -O2 and above.
void convert_row(const std::uint8_t* __restrict source, std::uint32_t width,
                 std::uint8_t* __restrict destination) {
    for (std::uint32_t i = 0; i < width; ++i) {
        std::uint32_t word;
        std::memcpy(&word, source + std::size_t{i} * 4, 4);
        word = swizzle(word);
        std::memcpy(destination + std::size_t{i} * 4, &word, 4);
    }
}

}  // namespace

static_assert(std::endian::native == std::endian::little,
              "the pixel words are read in the host's byte order");

void bgrx_to_rgba(const std::uint8_t* bgrx, std::size_t source_stride, std::uint32_t width,
                  std::uint32_t height, std::uint8_t* rgba) {
    const std::size_t row_bytes = std::size_t{width} * 4;
    if (source_stride == row_bytes) {
        convert_row(bgrx, width * height, rgba);
        return;
    }
    for (std::uint32_t row = 0; row < height; ++row) {
        convert_row(bgrx + row * source_stride, width, rgba + row * row_bytes);
    }
}

}  // namespace video::capture
