/*
 * Holds the shared steps for building small fixed-size windows. A caller makes the window, frames
 * it, opens a column, adds its rows and buttons, and then ends the column and the window itself,
 * since dialog_column() returns the column still open.
 */
#include "windows/dialog_frame.hpp"

#include <FL/Fl.H>

#include "desktop/main_window.hpp"
#include "ui/widgets/palette.hpp"

namespace desktop {

using ui::widgets::Flex;

Position work_area_centre(int width, int height) {
    int area_x = 0;
    int area_y = 0;
    int area_w = 0;
    int area_h = 0;
    Fl::screen_work_area(area_x, area_y, area_w, area_h, 0);
    return centred(area_w, area_h, width, height);
}

void frame_window(Fl_Window& window, const std::string& title) {
    const int width = window.w();
    const int height = window.h();
    window.copy_label(title.c_str());
    window.color(ui::widgets::palette::WINDOW_BG);
    // Equal minimum and maximum sizes keep the user from resizing the window.
    window.size_range(width, height, width, height);
}

Flex* dialog_column(int width, int height, int gap) {
    auto* column = new Flex(Flex::Direction::Column, 0, 0, width, height);
    column->margin(25, 20, 25, 20);
    column->gap(gap);
    return column;
}

Fl_Box* row_label(Flex& column, const std::string& text, int size, Fl_Color colour, int height,
                  Fl_Align align) {
    auto* box = new Fl_Box(0, 0, 0, 0);
    box->copy_label(text.c_str());
    box->labelsize(size);
    box->labelcolor(colour);
    box->align(align);
    column.fixed(box, height);
    return box;
}

// The buttons were usually made while the column was open and so are its children; add() moves
// them into the row. The order of creation matters: the first box fills the column above the row,
// the other two stand on either side of the buttons.
void button_row(Flex& column, std::initializer_list<std::pair<Fl_Button*, int>> buttons) {
    new Fl_Box(0, 0, 0, 0);
    auto* row = new Flex(Flex::Direction::Row);
    column.fixed(row, 40);
    row->gap(15);
    new Fl_Box(0, 0, 0, 0);
    for (const auto& [button, width] : buttons) {
        row->add(button);
        row->fixed(button, width);
    }
    new Fl_Box(0, 0, 0, 0);
    row->end();
}

}  // namespace desktop
