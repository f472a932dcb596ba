#pragma once

// Catches the X errors of one connection while it lives, so that they become texts instead of
// reaching Xlib's default handler, which ends the process. Errors of other connections go on to
// the handler that was there before. Traps may nest and may live on several threads at once.

#include <optional>
#include <string>

#include <X11/Xlib.h>

namespace platform {

struct XError {
    int code = 0;
    int request = 0;
    int minor = 0;
    std::string text;  // the server's name for the code, such as "BadAccess (...)"

    // "X error {text} in request {request}.{minor}".
    std::string describe() const;
};

class XErrorTrap {
  public:
    explicit XErrorTrap(Display* display);
    ~XErrorTrap();
    XErrorTrap(const XErrorTrap&) = delete;
    XErrorTrap& operator=(const XErrorTrap&) = delete;

    // Waits until the server has handled every request sent so far, then returns the first
    // error caught since the trap was set or last asked, and forgets it.
    std::optional<XError> take();

  private:
    Display* display_;
};

}  // namespace platform
