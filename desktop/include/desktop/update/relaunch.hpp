#pragma once

// The executable's path, read once at start-up (after the update's rename, /proc/self/exe
// names a deleted file), and the start of the new version in place of this process.

#include <filesystem>
#include <functional>

#include "platform/result.hpp"

namespace desktop::update {

// Reads the link (normally /proc/self/exe) into the path kept for the relaunch; main calls
// it first thing.
void capture_executable_path(const std::filesystem::path& link = "/proc/self/exe");

// The captured path, or "Failed to locate current exe: {}".
platform::Result<std::filesystem::path> captured_executable_path();

// "Relaunching {}", then `before_spawn` (the App lets go of what the new process needs:
// the global hotkey grabs, the tray icon), then the program started with no arguments in
// the same working folder and environment, holding the descriptors this process inherited
// (inherited_descriptors.hpp) and no other above the standard three. On success the log is flushed
// and the process ends 200 ms later with status 0, without the shutdown; else "Failed to relaunch:
// {}".
platform::Result<void> relaunch(const std::filesystem::path& executable,
                                const std::function<void()>& before_spawn);

}  // namespace desktop::update
