#pragma once

// A picture scaled once through libswscale and kept for the redraws that follow, until the
// source picture or the drawn size changes.

#include <cstddef>
#include <cstdint>
#include <memory>

struct SwsContext;

namespace desktop {

class FrameScaler {
  public:
    FrameScaler();
    ~FrameScaler();
    FrameScaler(const FrameScaler&) = delete;
    FrameScaler& operator=(const FrameScaler&) = delete;

    // Tightly packed RGBA of `width` x `height` scaled to `out_width` x `out_height` RGB; the
    // kept result when `generation` and both sizes are those of the last call. False when the
    // scaler cannot be made.
    bool scale(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height,
               std::uint64_t generation, int out_width, int out_height);

    const std::uint8_t* rgb() const { return out_.get(); }
    // Bytes from one row of rgb() to the next.
    int stride() const { return stride_; }
    // Pictures scaled so far, kept results not counted.
    std::uint64_t scaled() const { return scaled_; }

  private:
    struct AvFree {
        void operator()(std::uint8_t* data) const;
    };

    SwsContext* context_ = nullptr;
    std::unique_ptr<std::uint8_t, AvFree> out_;
    std::size_t capacity_ = 0;
    int stride_ = 0;
    bool valid_ = false;
    std::uint64_t generation_ = 0;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    int out_width_ = 0;
    int out_height_ = 0;
    std::uint64_t scaled_ = 0;
};

}  // namespace desktop
