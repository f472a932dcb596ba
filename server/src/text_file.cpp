/*
 * Reads a whole file into a string and writes a whole string to a descriptor, using system calls
 * directly. The reader opens the path once and makes all its checks on that descriptor, then
 * enforces the size limit twice and tests the encoding last. The writer keeps no state and leaves
 * the descriptor to its caller.
 */
#include "text_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "protocol/encoding.hpp"

namespace server {

platform::Result<std::string> read_utf8_file(const std::string& path, std::size_t max_bytes) {
    // Non-blocking, so that opening a FIFO does not wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return platform::fail(std::strerror(errno));
    }
    // The error text is built into a string before this runs, so close() cannot disturb the errno
    // it came from. Every failure while fd is open must leave through here, or the descriptor
    // leaks.
    auto failed = [fd](const std::string& why) {
        ::close(fd);
        return platform::fail(why);
    };
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return failed(std::strerror(errno));
    }
    // Opening a directory for reading succeeds, so the usual system message has to be supplied by
    // hand.
    if (S_ISDIR(info.st_mode)) {
        return failed(std::strerror(EISDIR));
    }
    if (!S_ISREG(info.st_mode)) {
        return failed("not a regular file");
    }
    const std::string too_large = "larger than " + std::to_string(max_bytes) + " bytes";
    // Refuses an oversized file before reading any of it; a file of exactly max_bytes passes.
    if (static_cast<std::uint64_t>(info.st_size) > max_bytes) {
        return failed(too_large);
    }
    std::string content;
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return failed(std::strerror(errno));
        }
        if (got == 0) {
            break;
        }
        // The file may grow while it is read.
        if (content.size() + static_cast<std::size_t>(got) > max_bytes) {
            return failed(too_large);
        }
        content.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    if (!protocol::is_valid_utf8(content)) {
        return platform::fail("stream did not contain valid UTF-8");
    }
    return content;
}

// write() may take only part of the data: of 100 bytes it may accept 60, and the next round offers
// the remaining 40. Empty content returns 0 without a call. After an error, the part already
// written stays in the file.
int write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t written = ::write(fd, content.data(), content.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0) {
            return errno;
        }
        // Without this, a descriptor that accepts nothing would keep the loop going forever.
        if (written == 0) {
            return EIO;
        }
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

}  // namespace server
