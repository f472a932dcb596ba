#include "ui/window_icon.hpp"

#include <algorithm>
#include <vector>

#include <FL/Fl_PNG_Image.H>
#include <FL/Fl_RGB_Image.H>

#include "ui/assets.hpp"

namespace ui {

void set_window_icon(Fl_Window& window) {
    set_window_icon(window, assets::app_icon_png());
}

void set_window_icon(Fl_Window& window, std::span<const std::uint8_t> png) {
    if (png.empty()) {
        return;
    }
    Fl_PNG_Image decoded(nullptr, png.data(), static_cast<int>(png.size()));
    const int w = decoded.w();
    const int h = decoded.h();
    const int depth = decoded.d();
    if (decoded.fail() != 0 || w <= 0 || h <= 0 || depth < 1 || depth > 4 || decoded.count() < 1 ||
        decoded.data()[0] == nullptr) {
        return;
    }
    // Four channels whatever the PNG held; rows may be padded (ld).
    const int stride = decoded.ld() != 0 ? decoded.ld() : w * depth;
    const auto* source = reinterpret_cast<const std::uint8_t*>(decoded.data()[0]);
    std::vector<std::uint8_t> rgba(std::size_t(w) * h * 4);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const auto* px = source + std::size_t(y) * stride + std::size_t(x) * depth;
            auto* out = &rgba[(std::size_t(y) * w + x) * 4];
            const bool grey = depth <= 2;
            out[0] = px[0];
            out[1] = grey ? px[0] : px[1];
            out[2] = grey ? px[0] : px[2];
            out[3] = depth == 2 ? px[1] : depth == 4 ? px[3] : 255;
        }
    }
    const Fl_RGB_Image icon(rgba.data(), w, h, 4);
    window.icon(&icon);  // FLTK keeps its own copy
}

}  // namespace ui
