#pragma once

// How the client starts its threads: a start the system refuses is an error for the caller to
// handle, never an exception out of a constructor, and the test hook can refuse any of them.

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
// cannot be created.
template <typename Thread = std::thread, typename Body>
platform::Result<Thread> start_thread(const char* what, Body body) {
    const auto failed = [what](std::string_view reason) {
        return platform::fail(std::string("cannot start the ") + what +
                              " thread: " + std::string(reason));
    };
    if (thread_start_refused(what)) {
        return failed("refused by TAVRUNE_FAIL_WORKER_START");
    }
    try {
        return Thread(std::move(body));
    } catch (const std::system_error& error) {
        return failed(error.what());
    }
}

}  // namespace desktop
