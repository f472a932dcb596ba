/*
 * Keeps one buffer of three bytes a pixel, which is lent out for filling and then drawn at a given
 * place; an unchanged size keeps the buffer and its old pixels.
 */
#include "desktop/ui/rgb_blit.hpp"

#include <FL/fl_draw.H>

namespace desktop {

ScaleTarget RgbBlit::target(int width, int height) {
    const bool renewed = width != width_ || height != height_;
    if (renewed) {
        picture_.assign(static_cast<std::size_t>(width) * height * 3, 0);
        width_ = width;
        height_ = height;
    }
    return ScaleTarget{picture_.data(), width * 3, width, height, RGB24, renewed};
}

void RgbBlit::put(int x, int y) const {
    if (!picture_.empty()) {
        fl_draw_image(picture_.data(), x, y, width_, height_, 3, width_ * 3);
    }
}

}  // namespace desktop
