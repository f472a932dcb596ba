/*
 * Appends log lines to a file and renames it with a ".1" suffix once it outgrows a limit. A
 * running byte count tells append when to look closer, while the rotation itself goes by the size
 * of the file at the path. One mutex covers both steps, and rotate_locked must be called with it
 * held because it may replace the descriptor.
 */
#include "log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "text_file.hpp"

namespace server {
namespace {

int open_for_append(const std::filesystem::path& path) {
    // With O_APPEND, a write after ftruncate starts at offset 0 instead of leaving a hole.
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

}  // namespace

platform::Result<std::shared_ptr<LogFile>> LogFile::open(std::filesystem::path path,
                                                         std::uint64_t rotate_bytes) {
    const int fd = open_for_append(path);
    if (fd < 0) {
        return platform::fail("cannot open " + path.string() + ": " + std::strerror(errno));
    }
    struct stat info {};
    // Bytes from earlier runs count towards the limit; if fstat fails, counting starts at 0.
    const std::uint64_t size =
        ::fstat(fd, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    return std::shared_ptr<LogFile>(new LogFile(std::move(path), fd, rotate_bytes, size));
}

LogFile::~LogFile() {
    ::close(fd_);
}

void LogFile::append(std::string_view line) {
    std::lock_guard lock(mutex_);
    // A line the disk does not take is lost; the server goes on.
    if (write_all(fd_, line) == 0) {
        written_ += line.size();
    }
    // Checked after the write, so the crossing line stays in the old file: with a limit of 100, 90
    // plus 20 bytes rotates at 110.
    if (written_ > rotate_bytes_) {
        rotate_locked(rotate_bytes_);
    }
}

void LogFile::rotate_if_larger(std::uint64_t limit_bytes) {
    std::lock_guard lock(mutex_);
    rotate_locked(limit_bytes);
}

void LogFile::rotate_locked(std::uint64_t limit_bytes) {
    struct stat info {};
    if (::stat(path_.c_str(), &info) != 0 ||
        static_cast<std::uint64_t>(info.st_size) <= limit_bytes) {
        // Another program moved or cut the file: count afresh from what is there.
        written_ = ::fstat(fd_, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
        // Zeroing puts off the next check; otherwise every further append would come back here.
        if (written_ > limit_bytes) {
            written_ = 0;
        }
        return;
    }
    written_ = 0;
    std::filesystem::path earlier = path_;
    earlier += ".1";
    // rename replaces an existing ".1", so only one earlier file is kept.
    if (std::rename(path_.c_str(), earlier.c_str()) != 0) {
        // Keep logging into the same file, emptied, rather than letting it grow without bound.
        [[maybe_unused]] const int ignored = ::ftruncate(fd_, 0);
        return;
    }
    // Opened before the old descriptor is closed, so fd_ stays usable if this fails.
    const int fresh = open_for_append(path_);
    if (fresh < 0) {
        [[maybe_unused]] const int ignored = ::ftruncate(fd_, 0);
        return;
    }
    ::close(fd_);
    fd_ = fresh;
}

void rotate_log_file(LogFile& file) {
    file.rotate_if_larger(kLogRotateBytes);
}

}  // namespace server
