#pragma once

// The per-run log file in the working directory and the pruning of older ones.

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace desktop {

// "tavrune-%Y%m%d-%H%M%S.log".
std::string run_log_name(const std::tm& local_time);

// Names in `folder` that are valid text, at least 8 bytes, start with "tavrune-" and end with
// ".log"; unreadable entries are skipped.
std::vector<std::string> find_run_logs(const std::filesystem::path& folder);

// Deletes the legacy "tavrune.log" and, with five or more run logs, the oldest in byte order
// down to four, leaving those another running client still holds. Failures are ignored.
void prune_run_logs(const std::filesystem::path& folder);

// The file appended to by every logger, at the level SPDLOG_LEVEL gives (info by default). The
// process holds it, so that pruning in another process leaves it.
platform::Result<void> start_logging(const std::filesystem::path& file);

}  // namespace desktop
