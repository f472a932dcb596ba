#pragma once

// A picture converted at its own size in horizontal bands on several threads, each band by a
// single-threaded libswscale context of its own that takes the band for a whole picture. The
// result is the one-thread picture: no band edge is a slice edge inside libswscale, whose
// threaded YUV to RGBA at equal sizes garbles the first pixels of a slice's first row when the
// width is no multiple of 16.

#include <cstddef>
#include <memory>
#include <vector>

#include "video/codec/band_workers.hpp"
#include "video/codec/ffmpeg_handles.hpp"

struct AVFrame;

namespace video::codec {

// Row pitch, in bytes, that a target of more than one band needs: libswscale's SIMD YUV to RGB
// writes rows in whole blocks of 16 pixels, so with a tighter pitch a band's last row spills
// into the next band's first pixels, which that band's thread may already have written.
inline constexpr int BANDED_TARGET_ALIGNMENT = 64;

class BandedScaler {
  public:
    // None when libswscale refuses a band's shape. Paletted and hardware formats make one
    // band; bands start on whole chroma rows of both sides.
    static std::unique_ptr<BandedScaler> create(int width, int height, int source_format,
                                                int target_format, int flags, int bands);

    // The colour details of every band's context (sws_setColorspaceDetails); false when one
    // refuses them.
    bool set_colour_details(const int* table, int source_full, int target_full);

    // Negative AVERROR when a band fails, or AVERROR(EINVAL) when a target of several bands has
    // rows not padded to BANDED_TARGET_ALIGNMENT.
    int convert(const AVFrame& source, AVFrame& target);

    const std::vector<Band>& bands() const { return bands_; }

  private:
    BandedScaler() = default;

    int source_shift_ = 0;  // log2 of the luma rows per chroma row
    int target_shift_ = 0;
    int source_planes_ = 0;
    int target_planes_ = 0;
    std::vector<Band> bands_;
    std::vector<ScalerPtr> scalers_;
    std::unique_ptr<BandWorkers> workers_;
};

}  // namespace video::codec
