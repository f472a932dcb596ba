#pragma once

#include <string>
#include <string_view>

namespace ui::testing {

// Sends the window titled `title` on `display` a WM_PROTOCOLS / WM_DELETE_WINDOW client
// message, as a window manager's close button does. False when no such window exists.
bool send_close_request(const std::string& display, std::string_view title);

}  // namespace ui::testing
