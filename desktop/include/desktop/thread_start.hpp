#pragma once

// How the client starts its threads: a start the system refuses is an error for the caller to
// handle, never an exception out of a constructor, and the test hook can refuse any of them.

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/result.hpp"

namespace desktop {

// Test hook: TAVRUNE_FAIL_WORKER_START names the one thread whose start fails as a refused
// thread creation would.
bool thread_start_refused(std::string_view what);

// Runs `body` on a new std::thread or std::jthread; the error names `what` when the thread
// cannot be created, and carries the system's error number (EAGAIN for the test hook's
// refusal, as for a refused thread creation).
template <typename Thread = std::thread, typename Body>
platform::Result<Thread> start_thread(const char* what, Body body) {
    const auto failed = [what](std::string_view reason, int os_code) {
        return platform::Error{
            std::string("cannot start the ") + what + " thread: " + std::string(reason), os_code};
    };
    if (thread_start_refused(what)) {
        return failed("refused by TAVRUNE_FAIL_WORKER_START", EAGAIN);
    }
    try {
        return Thread(std::move(body));
    } catch (const std::system_error& error) {
        return failed(error.what(), error.code().value());
    }
}

}  // namespace desktop
