#pragma once

// Catches the X errors of one connection for a scope, instead of Xlib's default handler
// (which ends the process). Errors of other connections go to the handler installed before.

#include <X11/Xlib.h>

#include <optional>
#include <string>

namespace platform::hotkeys_detail {

class XErrorTrap {
  public:
    // Syncs first, so that errors of earlier requests are not taken for ours.
    explicit XErrorTrap(Display* display);
    XErrorTrap(const XErrorTrap&) = delete;
    XErrorTrap& operator=(const XErrorTrap&) = delete;
    ~XErrorTrap();

    struct Error {
        int code;
        std::string text;
    };
    // Syncs, then the first error since the trap was set, if any.
    std::optional<Error> first_error();

  private:
    Display* display_;
    XErrorTrap* outer_;
    int (*previous_)(Display*, XErrorEvent*);
    std::optional<XErrorEvent> first_;

    static int handle(Display* display, XErrorEvent* error);
};

}  // namespace platform::hotkeys_detail
