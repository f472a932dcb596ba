#pragma once

// Texts that do not come from our message files (user, device and monitor names, error texts,
// addresses, paths) go through these before FLTK sees them, so they show literally.

#include <string>
#include <string_view>

namespace ui {

// Any label: '@' doubled, since FLTK draws "@..." as a symbol.
std::string label_text(std::string_view text);

// Button labels: also '&' doubled, since a single '&' marks a keyboard shortcut.
std::string button_text(std::string_view text);

// Fl_Menu_::add: also '/' and '\' escaped and a leading '_' escaped, since FLTK reads them as
// a submenu separator, an escape and a divider.
std::string menu_text(std::string_view text);

}  // namespace ui
