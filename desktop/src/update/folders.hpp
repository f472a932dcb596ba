#pragma once

// Folders beside the program opened and read without ever following a link: a link there may
// lead to a folder of the user's, where nothing is the client's to write or remove.

#include <string>
#include <vector>

#include "update/unique_fd.hpp"

namespace desktop::update {

// The folder `name` in the open folder `parent` (or AT_FDCWD), never through a link; none, with
// the errno, when there is no such folder.
UniqueFd open_folder(int parent, const std::string& name);
// Whether `name` in `parent` is a symbolic link.
bool is_link(int parent, const std::string& name);
// The names in the open folder but "." and ".."; none when it cannot be read.
std::vector<std::string> names_in(int folder);

}  // namespace desktop::update
