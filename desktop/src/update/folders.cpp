/*
 * Opens, tests and lists folders relative to a folder that is already open.
 */
#include "update/folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <string_view>

namespace desktop::update {

UniqueFd open_folder(int parent, const std::string& name) {
    // O_NOFOLLOW guards the last part of the name only. An absolute name ignores the parent.
    return UniqueFd(
        ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool is_link(int parent, const std::string& name) {
    struct stat info {};
    // Looks at the link itself, not its target. A name that cannot be examined counts as no link.
    return ::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISLNK(info.st_mode);
}

std::vector<std::string> names_in(int folder) {
    std::vector<std::string> names;
    // Read through a descriptor of its own, from the start, whatever the folder's was used for.
    DIR* entries = ::fdopendir(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A failed openat() ends up here too, since fdopendir() refuses -1. On success the stream owns
    // the descriptor, and closedir() closes it.
    if (!entries) {
        return names;
    }
    while (const dirent* entry = ::readdir(entries)) {
        if (std::string_view(entry->d_name) != "." && std::string_view(entry->d_name) != "..") {
            names.emplace_back(entry->d_name);
        }
    }
    ::closedir(entries);
    return names;
}

}  // namespace desktop::update
