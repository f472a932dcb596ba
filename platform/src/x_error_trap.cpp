#include "platform/x_error_trap.hpp"

#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace platform {

namespace {

struct CaughtError {
    unsigned char error_code;
    unsigned char request_code;
    unsigned char minor_code;
};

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
    return pass_on != nullptr ? pass_on(display, event) : 0;
}

// Waits for the server only when it has not yet answered every request sent: after a request
// with a reply (most of what the capture sends) the errors of everything before it are in.
void settle(Display* display) {
    if (XNextRequest(display) - 1 > XLastKnownRequestProcessed(display)) {
        XSync(display, False);
    }
}

}  // namespace

XErrorTrap::XErrorTrap(Display* display) : display_(display) {
    settle(display_);  // earlier requests' errors are not this trap's
    std::lock_guard lock(registry().mutex);
    ++registry().displays[display_].traps;
    if (registry().traps++ == 0) {
        registry().previous = XSetErrorHandler(on_x_error);
    }
}

XErrorTrap::~XErrorTrap() {
    settle(display_);
    std::lock_guard lock(registry().mutex);
    auto found = registry().displays.find(display_);
    if (--found->second.traps == 0) {
        registry().displays.erase(found);
    }
    if (--registry().traps == 0) {
        // Someone who set a handler after ours keeps theirs. `previous` stays: another thread's
        // Xlib may still call ours once, and its error must go on to that handler.
        const XErrorHandler current = XSetErrorHandler(registry().previous);
        if (current != on_x_error) {
            XSetErrorHandler(current);
        }
    }
}

std::string XError::describe() const {
    return fmt::format("X error {} in request {}.{}", text, request, minor);
}

std::optional<XError> XErrorTrap::take() {
    settle(display_);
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
    return XError{caught->error_code, caught->request_code, caught->minor_code, text};
}

}  // namespace platform
