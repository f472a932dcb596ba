#pragma once

// Small text helpers of the shell.

#include <string>
#include <string_view>

namespace desktop {

// Unicode white space removed at both ends.
std::string_view trim(std::string_view text);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view text);

bool is_valid_utf8(std::string_view text);

}  // namespace desktop
