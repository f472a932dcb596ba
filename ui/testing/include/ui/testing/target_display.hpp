#pragma once

// Xlib's Display, without the X headers' macros (None, Bool, Status) that clash with gtest.
struct _XDisplay;

namespace ui::testing {

// Points the XTest input and the screen read-back at another X server while it lives, for
// tests that drive a whole program on a display of its own; FLTK's own display afterwards.
// The connection stays the caller's.
class TargetDisplay {
  public:
    explicit TargetDisplay(_XDisplay* display);
    ~TargetDisplay();
    TargetDisplay(const TargetDisplay&) = delete;
    TargetDisplay& operator=(const TargetDisplay&) = delete;

  private:
    _XDisplay* previous_;
};

// The connection the input and read-back functions use now.
_XDisplay* target_display();
// True while a TargetDisplay is in force: there is no FLTK loop of ours to pump then.
bool targets_other_display();

}  // namespace ui::testing
