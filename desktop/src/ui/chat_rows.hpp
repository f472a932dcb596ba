#pragma once

// What the chat's row widgets share: the text inset, piece drawing, the pointer's shape and
// their popup menus.

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include <FL/Enumerations.H>
#include <FL/Fl.H>
#include <FL/Fl_Menu_Item.H>
#include <FL/Fl_Widget.H>

#include "desktop/ui/chat_text.hpp"

namespace desktop::chat {

inline constexpr int TEXT_INSET = 10;

// A row widget with what the view keeps to lay it out again.
struct BuiltRow {
    Fl_Widget* widget;
    std::function<int(int)> relayout;
    int height;
};

void draw_pieces(const std::vector<LayoutPiece>& pieces, int row_x, int row_y);

void set_cursor(Fl_Widget& widget, Fl_Cursor cursor);

// The pointer over a row whose parts open something: the hand over them (`over` at the
// pointer), a press to `press`. None for the events the row's box handles itself.
template <typename Over, typename Press>
std::optional<int> handle_pointer(Fl_Widget& row, int event, Over over, Press press) {
    switch (event) {
        case FL_ENTER:
        case FL_MOVE:
            set_cursor(row,
                       over(Fl::event_x(), Fl::event_y()) ? FL_CURSOR_HAND : FL_CURSOR_DEFAULT);
            return 1;
        case FL_LEAVE:
            set_cursor(row, FL_CURSOR_DEFAULT);
            return 1;
        case FL_PUSH:
            return press();
        default:
            return std::nullopt;
    }
}

// A popup menu of fixed labels, ending with the empty terminator item.
template <std::size_t N>
std::array<Fl_Menu_Item, N + 1> menu_of(const char* const (&labels)[N]) {
    std::array<Fl_Menu_Item, N + 1> items{};
    for (std::size_t i = 0; i < N; ++i) {
        items[i].text = labels[i];
    }
    return items;
}

}  // namespace desktop::chat
