#pragma once

// The X server's 32-bit pixels (B, G, R, unused in memory) to tightly packed RGBA.

#include <cstddef>
#include <cstdint>

namespace video::capture {

// Converts `height` rows of `width` pixels, `source_stride` bytes apart, into `width` × 4 ×
// `height` bytes at `rgba` with alpha 255.
void bgrx_to_rgba(const std::uint8_t* bgrx, std::size_t source_stride, std::uint32_t width,
                  std::uint32_t height, std::uint8_t* rgba);

}  // namespace video::capture
