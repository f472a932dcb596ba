#include "version/part_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace desktop {

PartFile::~PartFile() {
    if (fd_) {
        ::unlink(path_.c_str());
    }
}

int PartFile::create(const std::filesystem::path& final_path) {
    final_ = final_path;
    path_ = final_path;
    path_ += ".part";
    fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    return fd_ ? 0 : errno;
}

int PartFile::write_all(const char* data, std::size_t size) {
    return update::write_all(fd_.get(), reinterpret_cast<const unsigned char*>(data), size);
}

int PartFile::flush() {
    return ::fsync(fd_.get()) == 0 ? 0 : errno;
}

int PartFile::rename_to_final() {
    if (std::rename(path_.c_str(), final_.c_str()) != 0) {
        return errno;
    }
    fd_.reset();
    return 0;
}

}  // namespace desktop
