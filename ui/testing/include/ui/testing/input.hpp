#pragma once

#include <string_view>

#include <FL/Fl_Widget.H>

// Real input through the XTest extension, on FLTK's display. Each call pumps the FLTK loop
// until idle afterwards, so the widgets have reacted when it returns.
namespace ui::testing {

struct Point {
    int x = 0;
    int y = 0;
};

// The centre of the widget in screen pixels.
Point centre_of(const Fl_Widget& widget);

void move_to(Point at);
void click(Point at, int button = 1);
void click(const Fl_Widget& widget, int button = 1);
void right_click(Point at);
void right_click(const Fl_Widget& widget);
void drag(Point from, Point to, int button = 1);

// UTF-8 text, one character at a time; characters without a key get a spare keycode mapped.
void type_text(std::string_view text);

// A combination such as "ctrl+v", "shift+Tab" or "Escape" (X keysym names joined with '+';
// ctrl, shift, alt and super stand for the left modifier keys).
void key_combo(std::string_view combo);

}  // namespace ui::testing
