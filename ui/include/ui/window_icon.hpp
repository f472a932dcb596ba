#pragma once

#include <cstdint>
#include <span>

#include <FL/Fl_Window.H>

namespace ui {

// Gives the window the application icon, decoded afresh at every call. A picture that does
// not decode leaves the window's default icon, silently.
void set_window_icon(Fl_Window& window);

// The same with the PNG bytes given (the application icon in the program).
void set_window_icon(Fl_Window& window, std::span<const std::uint8_t> png);

}  // namespace ui
