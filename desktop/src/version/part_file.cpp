#include "version/part_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "desktop/update/install.hpp"
#include "log.hpp"
#include "update/folders.hpp"
#include "version/file_identity.hpp"

namespace desktop {
namespace {

constexpr std::string_view PART = ".tavrune-part";

// ".tavrune-v{version}-linux-x64.zip.tavrune-part" or "....zip.sig.tavrune-part".
bool is_download_part(std::string_view name) {
    if (!name.starts_with('.') || !name.ends_with(PART)) {
        return false;
    }
    name.remove_prefix(1);
    name.remove_suffix(PART.size());
    if (name.ends_with(".sig")) {
        name.remove_suffix(4);
    }
    return update::archive_version(std::string(name)).has_value();
}

}  // namespace

int lock(int fd, int operation) {
    while (::flock(fd, operation) != 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

bool remove_if_unheld(const OpenFolder& folder, const std::string& name) {
    // Non-blocking, so that a FIFO of that name cannot hold the download up.
    const update::UniqueFd fd(
        ::openat(folder.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // The client that wrote it may have moved it meanwhile, or removed it and another made a
    // new one: only the file locked here goes.
    return fd && identity_of(fd.get()) && lock(fd.get(), LOCK_EX | LOCK_NB) == 0 &&
           leads_to(folder.fd, name, fd.get()) && ::unlinkat(folder.fd, name.c_str(), 0) == 0;
}

std::string part_name(const std::string& final_name) {
    // Appended one by one: GCC 12 at -O3 takes "." + name + suffix for an overlapping copy.
    std::string name = ".";
    name += final_name;
    name += PART;
    return name;
}

PartFile::~PartFile() {
    if (fd_ && leads_to(folder_.fd, name_, fd_.get())) {
        ::unlinkat(folder_.fd, name_.c_str(), 0);
    }
}

int PartFile::create(const OpenFolder& folder, const std::string& final_name) {
    folder_ = folder;
    name_ = part_name(final_name);
    for (;;) {
        update::UniqueFd fd(::openat(folder_.fd, name_.c_str(),
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd) {
            return errno;
        }
        if (const int failed = lock(fd.get(), LOCK_EX); failed != 0) {
            ::unlinkat(folder_.fd, name_.c_str(), 0);
            return failed;
        }
        // Another client's clean-up may have taken the new file before it was locked here;
        // the name is free again then.
        if (leads_to(folder_.fd, name_, fd.get())) {
            fd_ = std::move(fd);
            return 0;
        }
    }
}

int PartFile::write_all(const char* data, std::size_t size) {
    return update::write_all(fd_.get(), reinterpret_cast<const unsigned char*>(data), size);
}

int PartFile::flush() {
    return ::fsync(fd_.get()) == 0 ? 0 : errno;
}

int PartFile::move_to(const OpenFolder& folder, const std::string& name) {
    if (::renameat2(folder_.fd, name_.c_str(), folder.fd, name.c_str(), RENAME_NOREPLACE) != 0) {
        // A file system without the flag (FUSE through libfuse 2, as ntfs-3g and fuse2fs are):
        // a link, which never replaces a file either, then the part's name goes, while it is
        // still this file's.
        if (errno != EINVAL ||
            ::linkat(folder_.fd, name_.c_str(), folder.fd, name.c_str(), 0) != 0) {
            return errno;
        }
        if (leads_to(folder_.fd, name_, fd_.get())) {
            ::unlinkat(folder_.fd, name_.c_str(), 0);
        }
    }
    folder_ = folder;
    name_ = name;
    return 0;
}

void remove_unfinished_downloads(const OpenFolder& folder) {
    for (const std::string& name : update::names_in(folder.fd)) {
        if (is_download_part(name) && remove_if_unheld(folder, name)) {
            log::update().info("Removed an unfinished download {}", (folder.path / name).string());
        }
    }
}

}  // namespace desktop
