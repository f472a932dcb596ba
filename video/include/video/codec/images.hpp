#pragma once

// What goes into and comes out of the H.264 encoder and decoder.

#include <cstdint>
#include <vector>

namespace video::codec {

// One screen capture: RGBA, 4 bytes per pixel, rows top to bottom, tightly packed; the buffer
// may be longer than width × 4 × height.
struct CapturedImage {
    std::vector<std::uint8_t> rgba;
    std::uint64_t timestamp_ms = 0;  // since the share started
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// One H.264 access unit; parameter sets travel inside the stream.
struct EncodedPacket {
    std::vector<std::uint8_t> data;
    std::uint64_t timestamp_ms = 0;  // capture time of its image; 0 on the watching side
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool keyframe = false;
};

// One decoded picture: exactly width × 4 × height bytes of RGBA, rows tightly packed.
struct DecodedImage {
    std::vector<std::uint8_t> rgba;
    std::uint64_t timestamp_ms = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

}  // namespace video::codec
