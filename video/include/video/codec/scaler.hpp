#pragma once

// A libswscale context that converts one picture in slices on several threads: each slice
// has its own rows of the output, so the picture comes out as one thread would make it.

#include <cstdint>

#include "video/codec/ffmpeg_handles.hpp"

namespace video::codec {

struct ScalerShape {
    int source_width;
    int source_height;
    int source_format;  // AVPixelFormat
    int target_width;
    int target_height;
    int target_format;  // AVPixelFormat
    int flags;          // SWS_*
};

// Threads of a scaler: enough for a 1440p picture to convert in a few milliseconds, few
// enough to leave the encoder's own threads their cores.
inline constexpr int SCALER_THREADS = 4;

// Row pitch, in bytes, of an RGBA target that a threaded scaler converts YUV into at equal
// sizes: libswscale's SIMD YUV to RGB writes rows in whole blocks of 16 pixels, so with a
// tighter pitch a slice's last row spills into the next slice's first pixels, which another
// thread may already have written.
inline constexpr int THREADED_RGBA_ROW_ALIGNMENT = 64;

// None when libswscale refuses the shape. `threads` 1 gives the plain single-threaded scaler.
ScalerPtr make_scaler(const ScalerShape& shape, int threads = SCALER_THREADS);

}  // namespace video::codec
