#pragma once

// The frame the splash, the update dialogs and the download window share: a fixed-size
// window centred on the main screen's work area, a padded column, label rows, a centred row
// of buttons.

#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Window.H>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "desktop/main_window.hpp"
#include "ui/widgets/flex.hpp"

namespace desktop {

Position work_area_centre(int width, int height);

// A window of this size created here sits centred on the main screen's work area.
template <class Window>
std::unique_ptr<Window> centred_window(int width, int height) {
    const Position at = work_area_centre(width, height);
    return std::make_unique<Window>(at.x, at.y, width, height);
}

// Fixed size, title, background.
void frame_window(Fl_Window& window, const std::string& title);

// The column with margins 25/20/25/20 and the given gap, filling the window.
ui::widgets::Flex* dialog_column(int width, int height, int gap);

// A label row of fixed height; `text` is shown as given.
Fl_Box* row_label(ui::widgets::Flex& column, const std::string& text, int size, Fl_Color colour,
                  int height, Fl_Align align);

// The empty frame that takes the remaining height, then the 40-px row with a gap of 15 in
// which each button gets its width between two empty frames.
void button_row(ui::widgets::Flex& column,
                std::initializer_list<std::pair<Fl_Button*, int>> buttons);

}  // namespace desktop
