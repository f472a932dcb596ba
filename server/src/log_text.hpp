#pragma once

// Client-supplied text (chat lines, names) made safe for the operator's console and log file.

#include <string>
#include <string_view>

namespace server {

// Writes C0 controls, DEL and C1 controls as visible escapes ("\n", "\x1b", "\u0085"), so a
// client cannot start a forged log line or send terminal escape sequences. Everything else,
// including other UTF-8 text, passes unchanged.
std::string escape_log_text(std::string_view text);

}  // namespace server
