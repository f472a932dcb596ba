#pragma once

// A picture scaled once through libswscale, on several threads, and kept for the redraws that
// follow, until the source picture or the drawn size changes.

#include <cstdint>

#include "video/codec/ffmpeg_handles.hpp"

namespace desktop {

class FrameScaler {
  public:
    FrameScaler() = default;
    FrameScaler(const FrameScaler&) = delete;
    FrameScaler& operator=(const FrameScaler&) = delete;

    // Tightly packed RGBA of `width` x `height` scaled to `out_width` x `out_height` RGB; the
    // kept result when `generation` and both sizes are those of the last call. False when the
    // scaler cannot be made.
    bool scale(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height,
               std::uint64_t generation, int out_width, int out_height);

    const std::uint8_t* rgb() const;
    // Bytes from one row of rgb() to the next.
    int stride() const;
    // Pictures scaled so far, kept results not counted.
    std::uint64_t scaled() const { return scaled_; }

  private:
    // Made again only when a size changes.
    bool prepare(std::uint32_t width, std::uint32_t height, int out_width, int out_height);

    video::codec::ScalerPtr context_;
    video::codec::FramePtr target_;
    bool valid_ = false;
    std::uint64_t generation_ = 0;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    int out_width_ = 0;
    int out_height_ = 0;
    std::uint64_t scaled_ = 0;
};

}  // namespace desktop
