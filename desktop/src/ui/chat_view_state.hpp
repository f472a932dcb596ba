/*
 * Holds what a chat view shares with its scroll area and the dump hook: the FLTK widgets, the row
 * records and the picture states, with height and byte totals summed from them on demand.
 */
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include <FL/Fl_Pack.H>
#include <FL/Fl_Scroll.H>
#include <FL/Fl_Widget.H>

#include "desktop/ui/chat_view.hpp"
#include "ui/chat_image_row.hpp"

namespace desktop::chat {

struct ChatView::State {
    Fl_Scroll* scroll = nullptr;
    Fl_Pack* pack = nullptr;
    std::vector<ChatRow> rows;
    // The image rows' states, oldest first, beside their widgets.
    std::vector<std::pair<const Fl_Widget*, std::shared_ptr<ImageRowState>>> pictures;

    int row_width() const;
    // The gap after the last row is counted too; an empty list gives 0.
    int rows_height() const {
        int sum = 0;
        for (const auto& row : rows) {
            sum += row.height + ROW_SPACING;
        }
        return sum;
    }
    void relayout();
    std::size_t picture_bytes() const {
        std::size_t held = 0;
        for (const auto& [widget, picture] : pictures) {
            held += picture->held_bytes();
        }
        return held;
    }
    void bound_pictures();
};

}  // namespace desktop::chat
