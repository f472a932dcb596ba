#pragma once

// A command in a pid namespace of its own, with a /proc of it: whatever is left there ends with
// the command, and the command may choose the next pid (/proc/sys/kernel/ns_last_pid). A user
// who is not root gets it as root of a user namespace of its own.

#include <unistd.h>

#include <string>
#include <vector>

inline std::vector<std::string> in_own_pid_namespace(const std::vector<std::string>& command) {
    std::vector<std::string> argv = {"unshare"};
    if (::geteuid() != 0) {
        argv.insert(argv.end(), {"--user", "--map-root-user"});
    }
    argv.insert(argv.end(), {"--pid", "--fork", "--mount-proc"});
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
}
