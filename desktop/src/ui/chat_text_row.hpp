#pragma once

#include <string>
#include <vector>

#include "desktop/ui/chat_text.hpp"
#include "ui/chat_rows.hpp"

namespace desktop::chat {

// A row of styled text whose links open on a click; a right click offers to copy the message
// or the link.
BuiltRow build_text_row(std::vector<MessageSegment> segments, std::string message, int row_width);

}  // namespace desktop::chat
