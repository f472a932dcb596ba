/*
 * Starts a thread with the given body and turns the std::system_error of a failed start into an
 * error naming the thread.
 */
#include <string>
#include <system_error>

#include "desktop/workers.hpp"

namespace desktop {

platform::Result<std::thread> start_thread(const char* what, std::function<void()> body) {
    try {
        return std::thread(std::move(body));
    } catch (const std::system_error& error) {
        return platform::fail(std::string("cannot start the ") + what + " thread: " + error.what());
    }
}

}  // namespace desktop
