#pragma once

// The open server.log behind its lock: every logging thread appends through it, and the
// main loop rotates it under the same lock.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/result.hpp"

namespace server {

inline constexpr std::uint64_t kLogRotateBytes = 5'242'880;

class LogFile {
  public:
    // Opens for appending, creating the file when missing.
    static platform::Result<std::shared_ptr<LogFile>> open(std::filesystem::path path);
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Writes the whole line; a failed write drops it silently.
    void append(std::string_view line);
    // Moves a file larger than limit_bytes aside to "<name>.1" and starts a fresh one.
    void rotate_if_larger(std::uint64_t limit_bytes);

    const std::filesystem::path& path() const { return path_; }

  private:
    LogFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}

    std::filesystem::path path_;
    std::mutex mutex_;
    int fd_;
};

// The main loop's once-a-minute check.
void rotate_log_file(LogFile& file);

}  // namespace server
