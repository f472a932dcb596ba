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
    // Opens for appending, creating the file when missing. A line that takes the file past
    // rotate_bytes moves it aside at once, so that a flood of lines cannot fill the disk
    // between two of the main loop's checks.
    static platform::Result<std::shared_ptr<LogFile>> open(std::filesystem::path path,
                                                           std::uint64_t rotate_bytes);
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Writes the whole line; a failed write drops it silently.
    void append(std::string_view line);
    // Moves a file larger than limit_bytes aside to "<name>.1" and starts a fresh one.
    void rotate_if_larger(std::uint64_t limit_bytes);

    const std::filesystem::path& path() const { return path_; }

  private:
    LogFile(std::filesystem::path path, int fd, std::uint64_t rotate_bytes, std::uint64_t size)
        : path_(std::move(path)), fd_(fd), rotate_bytes_(rotate_bytes), written_(size) {}
    void rotate_locked(std::uint64_t limit_bytes);

    std::filesystem::path path_;
    std::mutex mutex_;
    int fd_;
    std::uint64_t rotate_bytes_;
    std::uint64_t written_;  // the file's size as this process knows it
};

// The main loop's once-a-minute check.
void rotate_log_file(LogFile& file);

}  // namespace server
