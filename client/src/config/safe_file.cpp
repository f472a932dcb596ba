/*
 * Writes a file so that its path holds either the old content or the complete new one.
 * replace_file resolves a link, fills a temporary file beside the target with write_all, syncs it
 * and renames it into place; each failure before the rename completes goes through one cleanup
 * path. The folder and write helpers are also used for the key file. Errors are built from errno,
 * so they have to be taken before another system call can change it.
 */
#include "config/safe_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <sodium.h>

namespace client::config {
namespace {

// A bare file name has an empty parent path, which cannot be opened as a folder, hence the dot.
std::filesystem::path folder_of(const std::filesystem::path& path) {
    return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

// A name no other writer uses: the file's name, a dot and 16 random hex digits.
std::filesystem::path temporary_name(const std::filesystem::path& path) {
    unsigned char random[8];
    randombytes_buf(random, sizeof random);
    char hex[sizeof random * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, random, sizeof random);
    // For a.json in /c this gives /c/.a.json.<16 digits>.tmp. Staying in the target's folder
    // matters because rename does not work across file systems.
    std::string name = ".";
    name.append(path.filename().string()).append(".").append(hex).append(".tmp");
    return folder_of(path) / name;
}

platform::Error errno_error() {
    return platform::fail(system_error_text(errno));
}

// The file a save replaces: path itself, or the regular file a symbolic link at path leads to,
// so that the link stays a link.
platform::Result<std::filesystem::path> file_to_replace(const std::filesystem::path& path) {
    struct stat info {};
    // A path that does not exist yet is no error: it is returned as given, and the save creates
    // the file.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
        return path;
    }
    std::error_code error;
    std::filesystem::path target = std::filesystem::canonical(path, error);
    if (error) {
        return platform::fail("cannot follow the link " + path.string() + ": " + error.message());
    }
    struct stat target_info {};
    if (::stat(target.c_str(), &target_info) != 0 || !S_ISREG(target_info.st_mode)) {
        return platform::fail("the link " + path.string() + " does not lead to a regular file");
    }
    return target;
}

}  // namespace

std::string system_error_text(int error) {
    return std::strerror(error);
}

// Walks down from the first component, so /a/b/c tries /a, then /a/b, then /a/b/c. Folders that
// exist are passed over and keep their mode.
platform::Result<void> create_private_folders(const std::filesystem::path& folder) {
    std::filesystem::path partial;
    for (const auto& component : folder) {
        partial /= component;
        struct stat existing {};
        if (::stat(partial.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) {
            continue;
        }
        // EEXIST is let through because another process may have just made the folder; if
        // something else has that name, a later step or the final check fails.
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            return errno_error();
        }
    }
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) {
        return errno_error();
    }
    if (!S_ISDIR(info.st_mode)) {
        return platform::fail(system_error_text(ENOTDIR));
    }
    return {};
}

platform::Result<void> write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t written = ::write(fd, content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno_error();
        }
        if (written == 0) {
            return platform::fail(system_error_text(EIO));
        }
        // After a short write of 60 out of 100 bytes, the next round starts at byte 60 with 40
        // left.
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

platform::Result<void> replace_file(const std::filesystem::path& given, std::string_view content) {
    // Needed before temporary_name draws its random bytes.
    if (sodium_init() < 0) {
        return platform::fail("random source unavailable");
    }
    const auto resolved = file_to_replace(given);
    if (!resolved) {
        return resolved.error();
    }
    const std::filesystem::path& path = *resolved;
    std::filesystem::path temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        temporary = temporary_name(path);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // Only a name collision is worth another try with new digits; any other error would just
        // repeat.
        if (fd < 0 && errno != EEXIST) {
            return errno_error();
        }
    }
    if (fd < 0) {
        return errno_error();
    }
    // Callers pass errno_error() as the argument, so the text is fixed before close and unlink
    // here can overwrite errno.
    const auto abandon = [&](platform::Error error) -> platform::Result<void> {
        if (fd >= 0) {
            ::close(fd);
        }
        ::unlink(temporary.c_str());
        return error;
    };
    // The umask may have taken bits away; the file is the user's alone either way.
    if (::fchmod(fd, 0600) != 0) {
        return abandon(errno_error());
    }
    if (auto written = write_all(fd, content); !written) {
        return abandon(written.error());
    }
    if (::fsync(fd) != 0) {
        return abandon(errno_error());
    }
    const int closed = ::close(fd);
    // Cleared even if close failed, so that abandon does not close the same number a second time.
    fd = -1;
    if (closed != 0) {
        return abandon(errno_error());
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        return abandon(errno_error());
    }
    // The rename is durable only once the folder itself is synced.
    const int folder = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    return {};
}

}  // namespace client::config
