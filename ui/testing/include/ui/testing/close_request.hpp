#pragma once

#include <optional>
#include <string>
#include <string_view>

struct _XDisplay;

namespace ui::testing {

// The first window below the root, depth first, whose WM_NAME is `title` and that takes
// WM_DELETE_WINDOW: a program's own window, not a docked tray icon of the same name.
std::optional<unsigned long> find_titled_window(_XDisplay* display, std::string_view title);

// Sends the window titled `title` on `display` a WM_PROTOCOLS / WM_DELETE_WINDOW client
// message, as a window manager's close button does. False when no such window exists.
bool send_close_request(const std::string& display, std::string_view title);

}  // namespace ui::testing
