#include "version/part_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>

#include "desktop/update/install.hpp"
#include "log.hpp"

namespace desktop {
namespace {

constexpr std::string_view PART = ".tavrune-part";

int lock(int fd, int operation) {
    while (::flock(fd, operation) != 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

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

// Removed only while locked here, and only when the name still leads to the file that was
// locked: the client that wrote it may have moved it meanwhile, or removed it and another
// made a new one.
bool remove_if_unheld(const std::filesystem::path& path) {
    // Non-blocking, so that a FIFO of that name cannot hold the download up.
    const update::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat held {};
    return fd && ::fstat(fd.get(), &held) == 0 && S_ISREG(held.st_mode) &&
           lock(fd.get(), LOCK_EX | LOCK_NB) == 0 && leads_to(path, fd.get()) &&
           ::unlink(path.c_str()) == 0;
}

}  // namespace

std::filesystem::path part_path(const std::filesystem::path& final_path) {
    // Appended one by one: GCC 12 at -O3 takes "." + name + suffix for an overlapping copy.
    std::string name = ".";
    name += final_path.filename().string();
    name += PART;
    return final_path.parent_path() / name;
}

PartFile::~PartFile() {
    if (fd_ && leads_to(path_, fd_.get())) {
        ::unlink(path_.c_str());
    }
}

int PartFile::create(const std::filesystem::path& final_path) {
    path_ = part_path(final_path);
    for (;;) {
        update::UniqueFd fd(
            ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd) {
            return errno;
        }
        if (const int failed = lock(fd.get(), LOCK_EX); failed != 0) {
            ::unlink(path_.c_str());
            return failed;
        }
        // Another client's clean-up may have taken the new file before it was locked here;
        // the name is free again then.
        struct stat info {};
        if (::fstat(fd.get(), &info) != 0) {
            const int failed = errno;
            ::unlink(path_.c_str());
            return failed;
        }
        if (info.st_nlink > 0) {
            fd_ = std::move(fd);
            return 0;
        }
    }
}

std::optional<FileIdentity> PartFile::identity() const {
    return fd_ ? identity_of(fd_.get()) : std::nullopt;
}

int PartFile::write_all(const char* data, std::size_t size) {
    return update::write_all(fd_.get(), reinterpret_cast<const unsigned char*>(data), size);
}

int PartFile::flush() {
    return ::fsync(fd_.get()) == 0 ? 0 : errno;
}

int PartFile::move_to(const std::filesystem::path& target, bool replace) {
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(),
                    replace ? 0 : RENAME_NOREPLACE) != 0) {
        return errno;
    }
    path_ = target;
    return 0;
}

void PartFile::keep() {
    // Closed only now: unlocked before, a part file could have been taken for an unfinished
    // download.
    fd_.reset();
}

void remove_unfinished_downloads(const std::filesystem::path& folder) {
    std::error_code failed;
    std::filesystem::directory_iterator entry(folder, failed);
    for (; !failed && entry != std::filesystem::directory_iterator(); entry.increment(failed)) {
        const std::filesystem::path& path = entry->path();
        if (is_download_part(path.filename().string()) && remove_if_unheld(path)) {
            log::update().info("Removed an unfinished download {}", path.string());
        }
    }
}

}  // namespace desktop
