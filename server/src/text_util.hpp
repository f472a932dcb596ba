#pragma once

#include <string_view>

namespace server {

// Well-formed UTF-8: no stray continuation bytes, overlong forms, surrogates or values
// above U+10FFFF, and no sequence cut off at the end.
bool is_valid_utf8(std::string_view text);

}  // namespace server

namespace server {

// Without the characters of Unicode's White_Space property at either end (text must be UTF-8).
std::string_view trim_unicode_space(std::string_view text);

}  // namespace server

#include <string>

namespace server {

// The server's own failure messages are shown in double quotes after "Error: ".
inline std::string quoted(const std::string& message) {
    return "\"" + message + "\"";
}

}  // namespace server
