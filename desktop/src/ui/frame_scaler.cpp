#include "desktop/ui/frame_scaler.hpp"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "video/codec/scaler.hpp"

namespace desktop {
namespace {

// Rows start on 64-byte boundaries, as swscale's vector code wants them.
constexpr int ROW_ALIGN = 64;

// The picture stays the buffer's: the frame only points at it.
void keep_pixels(void*, std::uint8_t*) {}

}  // namespace

const std::uint8_t* FrameScaler::rgb() const {
    return target_ ? target_->data[0] : nullptr;
}

int FrameScaler::stride() const {
    return target_ ? target_->linesize[0] : 0;
}

bool FrameScaler::prepare(std::uint32_t width, std::uint32_t height, int out_width,
                          int out_height) {
    if (context_ && target_ && width == width_ && height == height_ && out_width == out_width_ &&
        out_height == out_height_) {
        return true;
    }
    target_.reset();
    context_ = video::codec::make_scaler({static_cast<int>(width), static_cast<int>(height),
                                          AV_PIX_FMT_RGBA, out_width, out_height, AV_PIX_FMT_RGB24,
                                          SWS_BILINEAR});
    if (!context_) {
        return false;
    }
    video::codec::FramePtr target(av_frame_alloc());
    if (!target) {
        return false;
    }
    target->format = AV_PIX_FMT_RGB24;
    target->width = out_width;
    target->height = out_height;
    if (av_frame_get_buffer(target.get(), ROW_ALIGN) < 0) {
        return false;
    }
    target_ = std::move(target);
    width_ = width;
    height_ = height;
    out_width_ = out_width;
    out_height_ = out_height;
    return true;
}

bool FrameScaler::scale(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height,
                        std::uint64_t generation, int out_width, int out_height) {
    if (valid_ && generation == generation_ && width == width_ && height == height_ &&
        out_width == out_width_ && out_height == out_height_) {
        return true;
    }
    valid_ = false;
    if (!prepare(width, height, out_width, out_height)) {
        return false;
    }
    video::codec::FramePtr source(av_frame_alloc());
    if (!source) {
        return false;
    }
    const std::size_t bytes = std::size_t{width} * height * 4;
    // swscale's threads take a reference to the source, which a counted buffer gives without
    // copying the picture.
    source->buf[0] = av_buffer_create(const_cast<std::uint8_t*>(rgba), bytes, keep_pixels, nullptr,
                                      AV_BUFFER_FLAG_READONLY);
    if (source->buf[0] == nullptr) {
        return false;
    }
    source->data[0] = source->buf[0]->data;
    source->linesize[0] = static_cast<int>(width) * 4;
    source->format = AV_PIX_FMT_RGBA;
    source->width = static_cast<int>(width);
    source->height = static_cast<int>(height);
    if (sws_scale_frame(context_.get(), target_.get(), source.get()) < 0) {
        return false;
    }
    generation_ = generation;
    valid_ = true;
    ++scaled_;
    return true;
}

}  // namespace desktop
