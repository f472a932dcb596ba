#pragma once

// A file told apart from any other that may later take its name or its inode. Taken once the
// file is whole and flushed, before it takes its name; the one place that decides whether a
// name still leads to the file the client wrote.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace desktop {

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t birth = 0;  // nanoseconds; 0 where the file system keeps no birth time
    std::uint64_t size = 0;
    std::int64_t modified = 0;  // nanoseconds
    bool operator==(const FileIdentity&) const = default;
};

// The regular file `name` in the open folder leads to, not following a link (`flags` may add
// AT_EMPTY_PATH for the open file itself); none for anything else.
inline std::optional<FileIdentity> regular_file_at(int folder, const char* name, int flags = 0) {
    struct statx info {};
    if (::statx(folder, name, flags | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME,
                &info) != 0 ||
        !S_ISREG(info.stx_mode)) {
        return std::nullopt;
    }
    const auto nanoseconds = [](const struct statx_timestamp& at) {
        return std::int64_t{at.tv_sec} * 1'000'000'000 + at.tv_nsec;
    };
    return FileIdentity{makedev(info.stx_dev_major, info.stx_dev_minor), info.stx_ino,
                        (info.stx_mask & STATX_BTIME) != 0 ? nanoseconds(info.stx_btime) : 0,
                        info.stx_size, nanoseconds(info.stx_mtime)};
}

inline std::optional<FileIdentity> identity_of(int fd) {
    return regular_file_at(fd, "", AT_EMPTY_PATH);
}

// True while `found` is the file written: the same inode with the same size and modification
// time (a copy over it keeps the inode, not those). While the writer holds the file open no
// other file can take its inode; once it let go, only a birth time tells a new file that took
// the freed inode apart, and where there is none nothing proves the file is still the one.
inline bool still_written(const FileIdentity& written, const std::optional<FileIdentity>& found,
                          bool held_open) {
    return found && found->device == written.device && found->inode == written.inode &&
           found->size == written.size && found->modified == written.modified &&
           (held_open || (written.birth != 0 && found->birth == written.birth));
}

// True while `name` in the open folder leads to the file open as `fd`.
inline bool leads_to(int folder, const std::string& name, int fd) {
    const auto held = identity_of(fd);
    return held && still_written(*held, regular_file_at(folder, name.c_str()), true);
}

}  // namespace desktop
