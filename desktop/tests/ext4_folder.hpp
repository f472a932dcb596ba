#pragma once

// A folder on a small ext4 file system of its own for as long as the object lives: as root on a
// loop device, as another user through fuse2fs where that user may use FUSE. ext4 hands a freed
// inode to the next file made, which tmpfs and overlay do not do reliably: tests of files that
// take a freed inode need it. However the test ends, even killed with its process group, the file
// system goes with it: a guard process in a session of its own, which the group's signals miss
// and which holds nothing but one end of a pipe, unmounts it once the other end closes and
// removes the folder. The image is unlinked once mounted; the loop device, made by mount(8),
// detaches itself when it is unmounted, and fuse2fs ends.

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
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
        // The programs it starts as this user, which scripts/skips.py looks for too.
        for (const std::string program : {"mkfs.ext4", "fuse2fs", "fusermount"}) {
            if (!e2e::find_program(program)) {
                return how + not_found(program) +
                       ": install e2fsprogs, fuse2fs and fuse3 (scripts/setup does)";
            }
        }
        if (::access("/dev/fuse", R_OK | W_OK) != 0) {
            return how +
                   "run as root, or make /dev/fuse usable by this user (e.g. chmod 0666 "
                   "/dev/fuse)";
        }
        return std::nullopt;
    }

    Ext4Folder() {
        std::filesystem::create_directory(path_);
        // First, so that whatever is made after goes with it.
        failure_ = start_guard();
        if (failure_.empty()) {
            failure_ = make_and_mount();
        }
        if (failure_.empty()) {
            // The loop device or fuse2fs holds it open.
            std::error_code ignored;
            std::filesystem::remove(image_, ignored);
            mounted_ = true;
        }
    }
    ~Ext4Folder() {
        if (guard_ > 0) {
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
    // Which step failed and how, while not mounted.
    const std::string& failure() const { return failure_; }
    // Whether its files have a birth time: fuse2fs through libfuse 2 gives none.
    bool birth_times() const {
        struct statx info {};
        return ::statx(AT_FDCWD, path_.c_str(), 0, STATX_BTIME, &info) == 0 &&
               (info.stx_mask & STATX_BTIME) != 0;
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    static std::string not_found(const std::string& program) {
        return program + " is found neither in PATH nor in /usr/sbin or /sbin";
    }

    // What went wrong, or nothing.
    std::string start_guard() {
        const bool root = ::geteuid() == 0;
        const std::string fusermount = e2e::find_program("fusermount").value_or("");
        if (!root && fusermount.empty()) {
            return not_found("fusermount");
        }
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        int ends[2];
        if (null < 0 || ::pipe2(ends, O_CLOEXEC) != 0) {
            const int error = errno;
            ::close(null);
            return std::string("no pipe for the guard: ") + std::strerror(error);
        }
        // Made before the fork: the guard runs only system calls, since the test may run threads.
        const char* unmount_fuse[] = {fusermount.c_str(), "-u", "-z", path_.c_str(), nullptr};
        guard_ = ::fork();
        if (guard_ == 0) {
            // A session of its own, which the signals to the test's process group or to its
            // terminal's foreground group miss, with no output that a reader waits on.
            ::setsid();
            for (int standard = 0; standard < 3; ++standard) {
                ::dup2(null, standard);
            }
            ::dup2(ends[0], 3);
            ::close_range(4, ~0U, 0);
            char byte;
            while (::read(3, &byte, 1) != 0 && errno == EINTR) {
            }
            if (root) {
                ::umount2(path_.c_str(), MNT_DETACH);
            } else {
                // Nothing else would unmount it: a fork short of resources for a moment is tried
                // again.
                pid_t unmounting = -1;
                while ((unmounting = ::fork()) < 0 && errno == EAGAIN) {
                }
                if (unmounting == 0) {
                    ::execve(unmount_fuse[0], const_cast<char**>(unmount_fuse), environ);
                    ::_exit(127);
                }
                int status = 0;
                if (unmounting > 0) {
                    ::waitpid(unmounting, &status, 0);
                }
            }
            ::unlink(image_.c_str());
            ::unlink(errors_.c_str());
            ::rmdir(path_.c_str());
            ::rmdir(root_.path().c_str());
            ::_exit(0);
        }
        const int error = errno;
        ::close(null);
        ::close(ends[0]);
        guard_pipe_ = ends[1];
        if (guard_ < 0) {
            ::close(guard_pipe_);
            return std::string("no guard: ") + std::strerror(error);
        }
        return {};
    }

    // What went wrong, or nothing.
    std::string make_and_mount() {
        std::error_code error;
        std::ofstream(image_).close();
        // Room for a copy of the client.
        std::filesystem::resize_file(image_, std::uintmax_t{1} << 30, error);
        if (error) {
            return "making " + image_.string() + ": " + error.message();
        }
        // 256-byte inodes, so that the files have a birth time.
        std::string failed =
            run({"mkfs.ext4", "-q", "-F", "-I", "256", "-E",
                 "root_owner=" + std::to_string(::geteuid()) + ":" + std::to_string(::getegid()),
                 image_.string()});
        if (failed.empty()) {
            failed = ::geteuid() == 0
                         ? run({"mount", "-o", "loop", image_.string(), path_.string()})
                         : mount_fuse();
        }
        return failed;
    }

    // The started program's pid, or what went wrong. Found as scripts/skips.py finds it, also
    // where a user's PATH does not look (mkfs.ext4 is in /usr/sbin). Its standard error goes to
    // errors_.
    std::variant<pid_t, std::string> spawn(const std::vector<std::string>& command) const {
        const auto program = e2e::find_program(command[0]);
        if (!program) {
            return not_found(command[0]);
        }
        std::vector<char*> arguments;
        for (const std::string& argument : command) {
            arguments.push_back(const_cast<char*>(argument.c_str()));
        }
        arguments.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, 2, errors_.c_str(),
                                           O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = -1;
        const int error =
            ::posix_spawn(&pid, program->c_str(), &actions, nullptr, arguments.data(), environ);
        ::posix_spawn_file_actions_destroy(&actions);
        if (error != 0) {
            return "cannot start " + *program + ": " + std::strerror(error);
        }
        return pid;
    }

    // How the program ended, with what it wrote to standard error; nothing for a success.
    std::string ended(const std::string& name, int status) const {
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            return {};
        }
        std::ostringstream said;
        said << std::ifstream(errors_).rdbuf();
        std::string text = said.str();
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
            text.pop_back();
        }
        return name +
               (WIFEXITED(status) ? " exited " + std::to_string(WEXITSTATUS(status))
                                  : " ended by signal " + std::to_string(WTERMSIG(status))) +
               ": " + text;
    }

    // What went wrong, or nothing.
    std::string run(const std::vector<std::string>& command) const {
        const auto started = spawn(command);
        if (const auto* failed = std::get_if<std::string>(&started)) {
            return *failed;
        }
        const pid_t pid = std::get<pid_t>(started);
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid) {
            return "waiting for " + command[0] + ": " + std::strerror(errno);
        }
        return ended(command[0], status);
    }

    // fuse2fs in the foreground, as this process's child, until the folder is its mount point
    // or it has ended. What went wrong, or nothing.
    std::string mount_fuse() {
        const auto started = spawn({"fuse2fs", "-f", image_.string(), path_.string()});
        if (const auto* failed = std::get_if<std::string>(&started)) {
            return *failed;
        }
        fuse2fs_ = std::get<pid_t>(started);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            struct stat folder {};
            struct stat parent {};
            if (::stat(path_.c_str(), &folder) == 0 && ::stat(root_.path().c_str(), &parent) == 0 &&
                folder.st_dev != parent.st_dev) {
                return {};
            }
            int status = 0;
            if (::waitpid(fuse2fs_, &status, WNOHANG) == fuse2fs_) {
                fuse2fs_ = -1;
                const std::string failed = ended("fuse2fs", status);
                return failed.empty() ? "fuse2fs exited 0 without mounting" : failed;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A hang: it is still this process's unreaped child.
        ::kill(fuse2fs_, SIGKILL);
        return "fuse2fs did not mount within 60 s";
    }

    e2e::TempFolder root_;
    std::filesystem::path path_ = root_.path() / "mounted";
    std::filesystem::path image_ = root_.path() / "ext4.img";
    // What the last program started wrote to standard error.
    std::filesystem::path errors_ = root_.path() / "errors";
    pid_t guard_ = -1;
    int guard_pipe_ = -1;
    pid_t fuse2fs_ = -1;
    bool mounted_ = false;
    std::string failure_;
};

}  // namespace desktop::testing
