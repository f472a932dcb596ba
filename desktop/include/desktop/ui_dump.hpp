#pragma once

// The widget dump the end-to-end tests read: with TAVRUNE_UI_DUMP naming a file, SIGUSR1
// writes the shown windows' widget tree there (through a temporary file and a rename) within
// half a second. Without the variable nothing is installed.

#include <filesystem>

namespace desktop {

void install_ui_dump();

// The dump's JSON written to `path` atomically; false when it could not be written.
bool write_ui_dump(const std::filesystem::path& path);

}  // namespace desktop
