#include "platform/open_link.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

extern char** environ;

namespace platform {

namespace {

// Openers started earlier; each is reaped once it has ended, so none stays a zombie for long.
void reap_finished(std::vector<pid_t>& children) {
    std::erase_if(children, [](pid_t child) { return waitpid(child, nullptr, WNOHANG) != 0; });
}

}  // namespace

Result<void> open_link(const std::string& address) {
    static std::mutex guard;
    static std::vector<pid_t> children;
    std::lock_guard lock(guard);
    reap_finished(children);
    std::string program = "xdg-open";
    std::string argument = address;
    char* argv[] = {program.data(), argument.data(), nullptr};
    // The opener may outlive the client (a browser it starts stays): it gets none of the
    // client's descriptors, such as a lock that says the client still runs.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int error = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t child = -1;
    if (error == 0) {
        error = posix_spawnp(&child, program.c_str(), &actions, nullptr, argv, environ);
    }
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        return fail(std::string("xdg-open could not be started: ") + std::strerror(error));
    }
    children.push_back(child);
    return {};
}

}  // namespace platform
