/*
 * Records X errors per connection while traps live and turns them into texts. The traps share one
 * registry under a mutex: the constructor counts a trap in, on_x_error stores the first error of a
 * trapped connection, take fetches it and the destructor counts the trap out. Constructor, take
 * and destructor call XSync before they lock, because XSync can run on_x_error, which locks the
 * same mutex.
 */
#include "capture/x_error_trap.hpp"

#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace video::capture {

namespace {

struct CaughtError {
    unsigned char error_code;
    unsigned char request_code;
    unsigned char minor_code;
};

// Traps on the same connection share this entry, so whichever calls take first gets the error.
struct Trapped {
    std::size_t traps = 0;
    std::optional<CaughtError> first;
};

// Xlib's error handler is one per process: ours is installed while any trap lives, and it
// passes on what is not for a trapped connection.
struct Registry {
    std::mutex mutex;
    std::map<Display*, Trapped> displays;
    XErrorHandler previous = nullptr;
    std::size_t traps = 0;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

int on_x_error(Display* display, XErrorEvent* event) {
    XErrorHandler pass_on = nullptr;
    {
        std::lock_guard lock(registry().mutex);
        const auto found = registry().displays.find(display);
        if (found != registry().displays.end()) {
            if (!found->second.first) {
                found->second.first =
                    CaughtError{event->error_code, event->request_code, event->minor_code};
            }
            return 0;
        }
        pass_on = registry().previous;
    }
    // Called without the lock, so that the other handler may itself use traps.
    return pass_on != nullptr ? pass_on(display, event) : 0;
}

}  // namespace

XErrorTrap::XErrorTrap(Display* display) : display_(display) {
    XSync(display_, False);  // earlier requests' errors are not this trap's
    std::lock_guard lock(registry().mutex);
    ++registry().displays[display_].traps;
    // Only the first trap installs the handler. A second installation would store on_x_error as
    // previous, and passing on an error would then call itself without end.
    if (registry().traps++ == 0) {
        registry().previous = XSetErrorHandler(on_x_error);
    }
}

XErrorTrap::~XErrorTrap() {
    XSync(display_, False);
    std::lock_guard lock(registry().mutex);
    auto found = registry().displays.find(display_);
    // The entry, with an error that nobody took, lasts until the connection's last trap goes.
    if (--found->second.traps == 0) {
        registry().displays.erase(found);
    }
    if (--registry().traps == 0) {
        // Someone who set a handler after ours keeps theirs.
        const XErrorHandler current = XSetErrorHandler(registry().previous);
        if (current != on_x_error) {
            XSetErrorHandler(current);
        }
        registry().previous = nullptr;
    }
}

std::optional<std::string> XErrorTrap::take() {
    XSync(display_, False);
    std::optional<CaughtError> caught;
    {
        std::lock_guard lock(registry().mutex);
        caught = std::exchange(registry().displays[display_].first, std::nullopt);
    }
    if (!caught) {
        return std::nullopt;
    }
    char text[256] = {};
    XGetErrorText(display_, caught->error_code, text, sizeof text);
    return fmt::format("X error {} in request {}.{}", text, caught->request_code,
                       caught->minor_code);
}

}  // namespace video::capture
