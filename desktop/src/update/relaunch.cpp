/*
 * Starts a fresh process from an executable on disk and ends the current one. The running
 * program's own path is read from a symbolic link by capture_executable_path and kept, as a path
 * or an error text, in one static value that captured_executable_path reports later, so the
 * capture has to come first. relaunch takes its path from the caller and returns only when the
 * spawn fails.
 */
#include "desktop/update/relaunch.hpp"

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "desktop/update/inherited_descriptors.hpp"
#include "log.hpp"

extern char** environ;

namespace desktop::update {
namespace {

struct CapturedPath {
    std::filesystem::path path;
    // Starts non-empty, so asking before any capture gives an error and not an empty path.
    std::string error = "not read at start-up";
};

CapturedPath& captured() {
    static CapturedPath value;
    return value;
}

}  // namespace

void capture_executable_path(const std::filesystem::path& link) {
    std::error_code failed;
    auto path = std::filesystem::read_symlink(link, failed);
    if (failed) {
        captured() = CapturedPath{{}, failed.message()};
    } else {
        captured() = CapturedPath{std::move(path), {}};
    }
}

platform::Result<std::filesystem::path> captured_executable_path() {
    const auto& value = captured();
    if (!value.error.empty()) {
        return platform::fail("Failed to locate current exe: " + value.error);
    }
    return value.path;
}

platform::Result<void> relaunch(const std::filesystem::path& executable,
                                const std::function<void()>& before_spawn) {
    auto& log = log::update();
    log.info("Relaunching {}", executable.string());
    // Runs before the spawn is tried, so its effects stand even when relaunch then fails.
    if (before_spawn) {
        before_spawn();
    }

    // The new process is the same client, started with default signal handling and nothing
    // blocked: it holds exactly the descriptors this one was started with (a dup2 onto itself
    // clears close-on-exec), none of those this one opened.
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    const std::vector<int> kept = inherited_descriptors();
    // Needs kept in ascending order, as does the binary search. With kept {0, 1, 2, 5} this is 6:
    // an open 3 or 4 is closed singly, and everything from 6 up by the closefrom action.
    const int first_unkept = kept.empty() ? 3 : kept.back() + 1;
    for (const int fd : open_descriptors()) {
        if (fd < first_unkept && !std::binary_search(kept.begin(), kept.end(), fd)) {
            posix_spawn_file_actions_addclose(&actions, fd);
        }
    }
    for (const int fd : kept) {
        posix_spawn_file_actions_adddup2(&actions, fd, fd);
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, first_unkept);
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigset_t none;
    sigfillset(&defaults);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    // Without these flags posix_spawn ignores the two signal sets stored above.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::string program = executable.string();
    char* argv[] = {program.data(), nullptr};
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns the error number itself, so the message is built from that and not from
    // errno.
    if (spawned != 0) {
        return platform::fail("Failed to relaunch: " + std::generic_category().message(spawned));
    }

    // _exit runs no destructors or exit handlers, so loggers and stdio buffers are flushed by hand
    // first.
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
    std::fflush(nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::_exit(0);
}

}  // namespace desktop::update
