#pragma once

// A folder on a small ext4 file system of its own, on a loop device, for as long as the object
// lives. ext4 hands a freed inode to the next file made, which tmpfs and overlay do not do
// reliably: tests of files that take a freed inode need it. However the test ends, even killed,
// the file system goes with it: a guard process, which holds nothing but one end of a pipe,
// unmounts it once the other end closes, and the loop device, made by mount(8), detaches
// itself when it is unmounted.

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/relay_e2e.hpp"

extern char** environ;

namespace desktop::testing {

class Ext4Folder {
  public:
    Ext4Folder() {
        const std::string image = (root_.path() / "ext4.img").string();
        std::filesystem::create_directory(path_);
        // Room for a copy of the client; 256-byte inodes, so that the files have a birth time.
        if (!run({"truncate", "-s", "1G", image}) ||
            !run({"mkfs.ext4", "-q", "-F", "-I", "256", image}) ||
            !run({"mount", "-o", "loop", image, path_.string()})) {
            return;
        }
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            ::umount2(path_.c_str(), MNT_DETACH);
            return;
        }
        guard_ = ::fork();
        if (guard_ == 0) {
            // Only system calls from here on: the test may run threads.
            ::dup2(ends[0], 3);
            ::close_range(4, ~0U, 0);
            char byte;
            while (::read(3, &byte, 1) != 0 && errno == EINTR) {
            }
            ::umount2(path_.c_str(), MNT_DETACH);
            ::_exit(0);
        }
        ::close(ends[0]);
        guard_pipe_ = ends[1];
        mounted_ = guard_ > 0;
        if (!mounted_) {
            ::close(guard_pipe_);
            ::umount2(path_.c_str(), MNT_DETACH);
        }
    }
    ~Ext4Folder() {
        if (mounted_) {
            ::close(guard_pipe_);
            int status = 0;
            ::waitpid(guard_, &status, 0);
        }
    }
    Ext4Folder(const Ext4Folder&) = delete;
    Ext4Folder& operator=(const Ext4Folder&) = delete;

    bool mounted() const { return mounted_; }
    const std::filesystem::path& path() const { return path_; }

  private:
    static bool run(const std::vector<std::string>& command) {
        std::vector<char*> arguments;
        for (const std::string& argument : command) {
            arguments.push_back(const_cast<char*>(argument.c_str()));
        }
        arguments.push_back(nullptr);
        pid_t pid = -1;
        if (::posix_spawnp(&pid, arguments[0], nullptr, nullptr, arguments.data(), environ) != 0) {
            return false;
        }
        int status = 0;
        return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    e2e::TempFolder root_;
    std::filesystem::path path_ = root_.path() / "mounted";
    pid_t guard_ = -1;
    int guard_pipe_ = -1;
    bool mounted_ = false;
};

}  // namespace desktop::testing
