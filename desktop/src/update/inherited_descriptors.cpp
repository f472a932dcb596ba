/*
 * Records which descriptors were passed on to this process and later tells which of them are still
 * the same files. note_inherited_descriptors() has to run before the program opens descriptors
 * without close-on-exec, as those would be recorded too; until it has run, the result is empty.
 */
#include "desktop/update/inherited_descriptors.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace desktop::update {
namespace {

// Device and inode are kept because a closed number is soon reused: the number alone could by then
// mean another file.
struct Noted {
    int fd;
    dev_t device;
    ino_t inode;
};

std::vector<Noted>& noted() {
    static std::vector<Noted> value;
    return value;
}

}  // namespace

std::vector<int> open_descriptors() {
    std::vector<int> found;
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) {
        return found;
    }
    const int own = ::dirfd(folder);
    while (const dirent* entry = ::readdir(folder)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Drops "." and "..", which are not numbers, the standard streams 0 to 2, and the
        // descriptor opened for this very listing.
        if (end != entry->d_name && *end == '\0' && fd > 2 && fd != own) {
            found.push_back(static_cast<int>(fd));
        }
    }
    ::closedir(folder);
    std::sort(found.begin(), found.end());
    return found;
}

void note_inherited_descriptors() {
    noted().clear();
    for (const int fd : open_descriptors()) {
        struct stat info {};
        const int flags = ::fcntl(fd, F_GETFD);
        // One that closes on exec was not passed on to this process either.
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0 && ::fstat(fd, &info) == 0) {
            noted().push_back({fd, info.st_dev, info.st_ino});
        }
    }
}

std::vector<int> inherited_descriptors() {
    std::vector<int> still;
    for (const auto& [fd, device, inode] : noted()) {
        struct stat info {};
        if (::fstat(fd, &info) == 0 && info.st_dev == device && info.st_ino == inode) {
            still.push_back(fd);
        }
    }
    return still;
}

}  // namespace desktop::update
