#include "desktop/ui/frame_scaler.hpp"

extern "C" {
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

namespace desktop {
namespace {

// Rows start on 64-byte boundaries, as swscale's vector code wants them.
constexpr int ROW_ALIGN = 64;

}  // namespace

void FrameScaler::AvFree::operator()(std::uint8_t* data) const {
    av_free(data);
}

FrameScaler::FrameScaler() = default;

FrameScaler::~FrameScaler() {
    sws_freeContext(context_);
}

bool FrameScaler::scale(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height,
                        std::uint64_t generation, int out_width, int out_height) {
    if (valid_ && generation == generation_ && width == width_ && height == height_ &&
        out_width == out_width_ && out_height == out_height_) {
        return true;
    }
    valid_ = false;
    context_ = sws_getCachedContext(context_, static_cast<int>(width), static_cast<int>(height),
                                    AV_PIX_FMT_RGBA, out_width, out_height, AV_PIX_FMT_RGB24,
                                    SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (context_ == nullptr) {
        return false;
    }
    const int stride = (out_width * 3 + ROW_ALIGN - 1) / ROW_ALIGN * ROW_ALIGN;
    const std::size_t bytes =
        static_cast<std::size_t>(stride) * static_cast<std::size_t>(out_height);
    if (bytes > capacity_) {
        out_.reset(static_cast<std::uint8_t*>(av_malloc(bytes)));
        capacity_ = out_ ? bytes : 0;
        if (!out_) {
            return false;
        }
    }
    const std::uint8_t* source[4] = {rgba, nullptr, nullptr, nullptr};
    const int source_stride[4] = {static_cast<int>(width) * 4, 0, 0, 0};
    std::uint8_t* target[4] = {out_.get(), nullptr, nullptr, nullptr};
    const int target_stride[4] = {stride, 0, 0, 0};
    if (sws_scale(context_, source, source_stride, 0, static_cast<int>(height), target,
                  target_stride) != out_height) {
        return false;
    }
    stride_ = stride;
    generation_ = generation;
    width_ = width;
    height_ = height;
    out_width_ = out_width;
    out_height_ = out_height;
    valid_ = true;
    ++scaled_;
    return true;
}

}  // namespace desktop
