#include "ui/window_icon.hpp"

#include <FL/Fl_RGB_Image.H>

#include "ui/assets.hpp"
#include "ui/png.hpp"

namespace ui {

void set_window_icon(Fl_Window& window) {
    set_window_icon(window, assets::app_icon_png());
}

void set_window_icon(Fl_Window& window, std::span<const std::uint8_t> png) {
    // libpng through our loader rather than Fl_PNG_Image: FLTK 1.3.8 leaks its pixel buffer
    // when a PNG fails halfway through decoding.
    const auto decoded = decode_png(png);
    if (!decoded) {
        return;
    }
    const Fl_RGB_Image icon(decoded->pixels.data(), decoded->width, decoded->height, 4);
    window.icon(&icon);  // FLTK keeps its own copy
}

}  // namespace ui
