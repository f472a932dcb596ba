#pragma once

// The names in an open folder.

#include <string>
#include <vector>

namespace desktop::update {

// The names in the open folder but "." and ".."; none when it cannot be read.
std::vector<std::string> names_in(int folder);

}  // namespace desktop::update
