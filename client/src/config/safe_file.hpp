#pragma once

// File operations of the settings module that never leave a half-written file behind.
// Failures carry the system's own text.

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace client::config {

// Creates the folder and its missing ancestors, each new one with mode 0700.
platform::Result<void> create_private_folders(const std::filesystem::path& folder);

// Writes all of content to fd, going on after interrupted and short writes.
platform::Result<void> write_all(int fd, std::string_view content);

// Replaces the file at path by one holding content, mode 0600: a temporary file in the same
// folder is written, synced and renamed over it, then the folder is synced. On failure the
// temporary file is removed and the old file stays as it was. A symbolic link at path is kept:
// the regular file it leads to is replaced so, in that file's folder; a link that leads
// nowhere, or to anything but a regular file, fails and is left as it was.
platform::Result<void> replace_file(const std::filesystem::path& path, std::string_view content);

// The text of errno's current value.
std::string system_error_text(int error);

}  // namespace client::config
