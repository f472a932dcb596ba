#pragma once

// A process that this one did not start (a launcher's child, one a script started), held by
// a pidfd: a signal reaches that process or nothing, never another that got its pid later.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace spawn {

class Pinned {
  public:
    struct Stat {
        std::string name;  // the command name
        pid_t parent = 0;
    };

    // The process `pid` when it runs under the command name `name` and, when one is given, as
    // the child of `parent`; else why not. A pid of 0 or below is refused.
    static platform::Result<Pinned> open(pid_t pid, std::string_view name,
                                         std::optional<pid_t> parent = std::nullopt);
    // The process `pid`, whatever it is: check what it is with stat() or link() before
    // signalling it.
    static platform::Result<Pinned> open(pid_t pid);

    Pinned(Pinned&& other) noexcept;
    Pinned& operator=(Pinned&& other) noexcept;
    Pinned(const Pinned&) = delete;
    Pinned& operator=(const Pinned&) = delete;
    ~Pinned();

    pid_t pid() const { return pid_; }
    // False once it has ended (a zombie has).
    bool running() const;
    // What /proc says of it, or none once it has ended (then /proc may speak of another).
    std::optional<Stat> stat() const;
    // The target of its /proc link `entry` (such as "ns/net"), or none once it has ended.
    std::optional<std::string> link(std::string_view entry) const;
    platform::Result<void> signal(int number) const;

  private:
    Pinned(int fd, pid_t pid) : fd_(fd), pid_(pid) {}

    int fd_ = -1;
    pid_t pid_ = -1;
};

}  // namespace spawn
