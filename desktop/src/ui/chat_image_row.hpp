#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <FL/Fl_RGB_Image.H>
#include <FL/Fl_Widget.H>

#include "desktop/ui/chat_view.hpp"
#include "ui/chat_rows.hpp"
#include "ui/png.hpp"

namespace desktop::chat {

struct ImageRowState {
    std::vector<MessageSegment> header;
    std::vector<LayoutPiece> header_pieces;
    std::vector<std::uint8_t> png;
    std::string sender;
    PixelSize original;
    // The picture at the largest size a row shows it; smaller rows scale from it.
    ui::RgbaImage largest;
    std::unique_ptr<Fl_RGB_Image> shown;
    PixelSize shown_size;
    bool shown_is_copy = false;  // else it draws from `largest` itself
    std::shared_ptr<RowInfo> info;

    void layout(int row_width);

    bool has_png() const { return !png.empty(); }
    void release_png() {
        std::vector<std::uint8_t>().swap(png);
        info->original = false;
    }
    std::size_t held_bytes() const {
        const std::size_t copy =
            shown_is_copy ? std::size_t(shown_size.width) * std::size_t(shown_size.height) * 4 : 0;
        return png.capacity() + largest.pixels.capacity() + copy;
    }

    bool in_picture(const Fl_Widget& row, int px, int py) const;
};

// A row of the sender's header over the picture, laid out for `row_width`; a click on the
// picture opens it, a right click offers to open or save it.
BuiltRow build_image_row(std::shared_ptr<ImageRowState> state, int row_width);

}  // namespace desktop::chat
