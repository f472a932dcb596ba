#pragma once

// Whole-file reading and writing on raw descriptors, shared by the config file and the key
// file; failures carry the system's own text (strerror).

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace server {

// The whole file at path, which must be a regular file of at most max_bytes holding well-formed
// UTF-8. Devices, FIFOs and sockets are refused without being read, so that neither an endless
// stream nor a writer that never comes can hold start-up.
platform::Result<std::string> read_utf8_file(const std::string& path, std::size_t max_bytes);

// Writes all of content to fd, going on after interrupted calls; 0, or the errno that stopped
// it (EIO when the descriptor takes nothing). The caller owns fd and closes it.
int write_all(int fd, std::string_view content);

}  // namespace server
