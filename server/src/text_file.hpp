#pragma once

// Whole-file reading and writing on raw descriptors, shared by the config file and the key
// file; failures carry the system's own text (strerror).

#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace server {

// The whole file at path, which must be well-formed UTF-8.
platform::Result<std::string> read_utf8_file(const std::string& path);

// Writes all of content to fd, going on after interrupted calls; 0, or the errno that stopped
// it (EIO when the descriptor takes nothing). The caller owns fd and closes it.
int write_all(int fd, std::string_view content);

}  // namespace server
