/*
 * Holds a process, which need not be a child, through a pidfd, so that a signal reaches that
 * process or none, even if its pid has been given to another. /proc can only be asked by number,
 * so what it says counts only if the held process still runs after the read. The descriptor has
 * one owner: a Pinned moved from holds -1, reads as not running and refuses to signal.
 */
#include "spawn/pinned.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace spawn {

namespace {

// Made directly: glibc's header for them forgets extern "C".
int pidfd_open(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// With no signal info given, the kernel fills it in as it does for kill().
int pidfd_send_signal(int fd, int number) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, number, nullptr, 0));
}

// A process that is gone leaves the text empty, so no parenthesis is found and the result is
// nullopt.
std::optional<Pinned::Stat> read_stat(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::stringstream text;
    text << file.rdbuf();
    // "pid (name) state ppid ...", where the name may hold spaces and parentheses.
    const std::string line = text.str();
    const auto open = line.find('(');
    // The last parenthesis ends the name: "7 (a) b) S 1" gives the name "a) b", state S and parent
    // 1.
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) {
        return std::nullopt;
    }
    Pinned::Stat stat;
    stat.name = line.substr(open + 1, close - open - 1);
    char state = 0;
    std::istringstream rest(line.substr(close + 1));
    if (!(rest >> state >> stat.parent)) {
        return std::nullopt;
    }
    return stat;
}

}  // namespace

platform::Result<Pinned> Pinned::open(pid_t pid) {
    if (pid <= 0) {
        return platform::Error{"refused to signal pid " + std::to_string(pid), EINVAL};
    }
    const int fd = pidfd_open(pid);
    if (fd < 0) {
        return platform::Error{"pidfd_open " + std::to_string(pid) + ": " + std::strerror(errno),
                               errno};
    }
    return Pinned(fd, pid);
}

// Pins first and checks afterwards, so name and parent are those of the process held. The kernel
// cuts a program's name here to 15 characters, so a longer `name` does not match.
platform::Result<Pinned> Pinned::open(pid_t pid, std::string_view name,
                                      std::optional<pid_t> parent) {
    auto pinned = open(pid);
    if (!pinned) {
        return pinned;
    }
    const auto stat = pinned->stat();
    if (!stat) {
        return platform::Error{"process " + std::to_string(pid) + " has ended", ESRCH};
    }
    if (stat->name != name) {
        return platform::Error{
            "process " + std::to_string(pid) + " is " + stat->name + ", not " + std::string(name),
            ESRCH};
    }
    // A process whose parent has ended gets a new one, and so no longer matches the parent it was
    // started by.
    if (parent && stat->parent != *parent) {
        return platform::Error{
            "process " + std::to_string(pid) + " is not the child of " + std::to_string(*parent),
            ESRCH};
    }
    return pinned;
}

Pinned::Pinned(Pinned&& other) noexcept : fd_(other.fd_), pid_(other.pid_) {
    other.fd_ = -1;
    other.pid_ = -1;
}

// Closes the descriptor held so far, which would otherwise leak; the check for self-assignment
// keeps it from closing its own.
Pinned& Pinned::operator=(Pinned&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = other.fd_;
        pid_ = other.pid_;
        other.fd_ = -1;
        other.pid_ = -1;
    }
    return *this;
}

Pinned::~Pinned() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// Polls without waiting: 0 means nothing to read, so the process runs. A process that has exited
// but is not yet reaped already counts as ended.
bool Pinned::running() const {
    if (fd_ < 0) {
        return false;
    }
    // A pidfd reads as ready once its process has exited.
    pollfd ended{fd_, POLLIN, 0};
    return ::poll(&ended, 1, 0) == 0;
}

// Read while the pidfd is held: if the process still runs after the read, the pid was its
// own throughout, so what /proc said is about it.
std::optional<Pinned::Stat> Pinned::stat() const {
    auto read = read_stat(pid_);
    return running() ? read : std::nullopt;
}

// For links under /proc/<pid> such as "exe" or "cwd". As in stat(), the check that it still runs
// must follow the read.
std::optional<std::string> Pinned::link(std::string_view entry) const {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(
        "/proc/" + std::to_string(pid_) + "/" + std::string(entry), error);
    if (error || !running()) {
        return std::nullopt;
    }
    return target.string();
}

// Needs no check that it runs: for a process already reaped the call fails with ESRCH, which is
// passed on.
platform::Result<void> Pinned::signal(int number) const {
    if (fd_ < 0) {
        return platform::Error{"refused to signal a process that is not held", EBADF};
    }
    if (pidfd_send_signal(fd_, number) != 0) {
        return platform::Error{"signal to " + std::to_string(pid_) + ": " + std::strerror(errno),
                               errno};
    }
    return {};
}

}  // namespace spawn
