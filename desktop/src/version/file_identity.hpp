#pragma once

// A file told apart from any other that may later take its name: its device and inode. A name
// leads to the client's own file only while it leads to the same device and inode.

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace desktop {

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

inline FileIdentity identity_from(const struct stat& info) {
    return {info.st_dev, info.st_ino};
}

// The open file's identity; none when fstat fails.
inline std::optional<FileIdentity> identity_of(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 ? std::optional(identity_from(info)) : std::nullopt;
}

// The regular file the name leads to, not following a link; none for anything else.
inline std::optional<FileIdentity> regular_file_at(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)
               ? std::optional(identity_from(info))
               : std::nullopt;
}

// True while the name leads to the file open as `fd`.
inline bool leads_to(const std::filesystem::path& path, int fd) {
    const auto held = identity_of(fd);
    return held && regular_file_at(path) == held;
}

}  // namespace desktop
