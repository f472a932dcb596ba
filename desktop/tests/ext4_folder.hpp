#pragma once

// A folder on a small ext4 file system of its own for as long as the object lives: as root on a
// loop device, as another user through fuse2fs where that user may use FUSE. ext4 hands a freed
// inode to the next file made, which tmpfs and overlay do not do reliably: tests of files that
// take a freed inode need it. However the test ends, even killed, the file system goes with it:
// a guard process, which holds nothing but one end of a pipe, unmounts it once the other end
// closes; the loop device, made by mount(8), detaches itself when it is unmounted, and fuse2fs
// ends.

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/find_program.hpp"
#include "e2e/relay_e2e.hpp"

extern char** environ;

namespace desktop::testing {

class Ext4Folder {
  public:
    // Why this user can have no such folder here, with how to get one, or nothing.
    static std::optional<std::string> unavailable() {
        if (::geteuid() == 0) {
            return std::nullopt;
        }
        const std::string how = "an ext4 of its own needs root (a loop mount) or FUSE (fuse2fs): ";
        if (!e2e::find_program("fuse2fs") || !e2e::find_program("fusermount")) {
            return how + "install fuse2fs and fuse3 (scripts/setup does)";
        }
        if (::access("/dev/fuse", R_OK | W_OK) != 0) {
            return how +
                   "run as root, or make /dev/fuse usable by this user (e.g. chmod 0666 "
                   "/dev/fuse)";
        }
        return std::nullopt;
    }

    Ext4Folder() {
        const std::string image = (root_.path() / "ext4.img").string();
        std::filesystem::create_directory(path_);
        const bool root = ::geteuid() == 0;
        const auto fusermount = e2e::find_program("fusermount");
        if (!root && !fusermount) {
            return;
        }
        // Room for a copy of the client; 256-byte inodes, so that the files have a birth time.
        if (!run({"truncate", "-s", "1G", image}) ||
            !run({"mkfs.ext4", "-q", "-F", "-I", "256", "-E",
                  "root_owner=" + std::to_string(::geteuid()) + ":" + std::to_string(::getegid()),
                  image}) ||
            !(root ? run({"mount", "-o", "loop", image, path_.string()}) : mount_fuse(image))) {
            return;
        }
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            unmount();
            return;
        }
        // Made before the fork: the guard runs only system calls, since the test may run threads.
        const std::string program = fusermount.value_or("");
        const char* unmount_fuse[] = {program.c_str(), "-u", "-z", path_.c_str(), nullptr};
        guard_ = ::fork();
        if (guard_ == 0) {
            ::dup2(ends[0], 3);
            ::close_range(4, ~0U, 0);
            char byte;
            while (::read(3, &byte, 1) != 0 && errno == EINTR) {
            }
            if (root) {
                ::umount2(path_.c_str(), MNT_DETACH);
            } else {
                ::execve(unmount_fuse[0], const_cast<char**>(unmount_fuse), environ);
            }
            ::_exit(0);
        }
        ::close(ends[0]);
        guard_pipe_ = ends[1];
        mounted_ = guard_ > 0;
        if (!mounted_) {
            ::close(guard_pipe_);
            unmount();
        }
    }
    ~Ext4Folder() {
        if (mounted_) {
            ::close(guard_pipe_);
            int status = 0;
            ::waitpid(guard_, &status, 0);
        }
        // fuse2fs ends once its file system is unmounted.
        if (fuse2fs_ > 0) {
            int status = 0;
            ::waitpid(fuse2fs_, &status, 0);
        }
    }
    Ext4Folder(const Ext4Folder&) = delete;
    Ext4Folder& operator=(const Ext4Folder&) = delete;

    bool mounted() const { return mounted_; }
    // Whether its files have a birth time: fuse2fs through libfuse 2 gives none.
    bool birth_times() const {
        struct statx info {};
        return ::statx(AT_FDCWD, path_.c_str(), 0, STATX_BTIME, &info) == 0 &&
               (info.stx_mask & STATX_BTIME) != 0;
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    static std::optional<pid_t> spawn(const std::vector<std::string>& command) {
        std::vector<char*> arguments;
        for (const std::string& argument : command) {
            arguments.push_back(const_cast<char*>(argument.c_str()));
        }
        arguments.push_back(nullptr);
        pid_t pid = -1;
        if (::posix_spawnp(&pid, arguments[0], nullptr, nullptr, arguments.data(), environ) != 0) {
            return std::nullopt;
        }
        return pid;
    }

    static bool run(const std::vector<std::string>& command) {
        const auto pid = spawn(command);
        int status = 0;
        return pid && ::waitpid(*pid, &status, 0) == *pid && WIFEXITED(status) &&
               WEXITSTATUS(status) == 0;
    }

    // fuse2fs in the foreground, as this process's child, until the folder is its mount point
    // or it has ended.
    bool mount_fuse(const std::string& image) {
        const auto started = spawn({"fuse2fs", "-f", image, path_.string()});
        if (!started) {
            return false;
        }
        fuse2fs_ = *started;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            struct stat folder {};
            struct stat parent {};
            if (::stat(path_.c_str(), &folder) == 0 && ::stat(root_.path().c_str(), &parent) == 0 &&
                folder.st_dev != parent.st_dev) {
                return true;
            }
            int status = 0;
            if (::waitpid(fuse2fs_, &status, WNOHANG) == fuse2fs_) {
                fuse2fs_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A hang: it is still this process's unreaped child.
        ::kill(fuse2fs_, SIGKILL);
        return false;
    }

    void unmount() const {
        if (::geteuid() == 0) {
            ::umount2(path_.c_str(), MNT_DETACH);
        } else {
            run({"fusermount", "-u", "-z", path_.string()});
        }
    }

    e2e::TempFolder root_;
    std::filesystem::path path_ = root_.path() / "mounted";
    pid_t guard_ = -1;
    int guard_pipe_ = -1;
    pid_t fuse2fs_ = -1;
    bool mounted_ = false;
};

}  // namespace desktop::testing
