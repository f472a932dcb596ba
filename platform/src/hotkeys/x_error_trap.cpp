#include "x_error_trap.hpp"

namespace platform::hotkeys_detail {

namespace {

// Xlib has one process-wide handler; every trap is set and cleared on the UI thread.
XErrorTrap* active_trap = nullptr;

}  // namespace

XErrorTrap::XErrorTrap(Display* display) : display_(display), outer_(active_trap) {
    XSync(display_, False);
    previous_ = XSetErrorHandler(&XErrorTrap::handle);
    active_trap = this;
}

XErrorTrap::~XErrorTrap() {
    XSync(display_, False);
    XSetErrorHandler(previous_);
    active_trap = outer_;
}

std::optional<XErrorTrap::Error> XErrorTrap::first_error() {
    XSync(display_, False);
    if (!first_) {
        return std::nullopt;
    }
    char text[256] = {};
    XGetErrorText(display_, first_->error_code, text, sizeof text);
    return Error{first_->error_code, text};
}

int XErrorTrap::handle(Display* display, XErrorEvent* error) {
    for (XErrorTrap* trap = active_trap; trap != nullptr; trap = trap->outer_) {
        if (trap->display_ == display) {
            if (!trap->first_) {
                trap->first_ = *error;
            }
            return 0;
        }
    }
    // The outermost trap saw the handler that was there before any of ours.
    XErrorTrap* outermost = active_trap;
    while (outermost != nullptr && outermost->outer_ != nullptr) {
        outermost = outermost->outer_;
    }
    if (outermost != nullptr && outermost->previous_ != nullptr) {
        return outermost->previous_(display, error);
    }
    return 0;
}

}  // namespace platform::hotkeys_detail
