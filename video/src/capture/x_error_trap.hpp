#pragma once

// Catches the X errors of one connection while it lives, so that they become texts instead of
// reaching Xlib's default handler, which ends the process. Errors of other connections go on to
// the handler that was there before.

#include <optional>
#include <string>

#include <X11/Xlib.h>

namespace video::capture {

class XErrorTrap {
  public:
    explicit XErrorTrap(Display* display);
    ~XErrorTrap();
    XErrorTrap(const XErrorTrap&) = delete;
    XErrorTrap& operator=(const XErrorTrap&) = delete;

    // Waits until the server has handled every request sent so far, then returns the first
    // error caught since the trap was set or last asked, as a text, and forgets it.
    std::optional<std::string> take();

  private:
    Display* display_;
};

}  // namespace video::capture
