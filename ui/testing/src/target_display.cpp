/*
 * Holds the display the bench acts on: a TargetDisplay overrides FLTK's own for its lifetime and
 * restores the previous one, so nested overrides must end in reverse order.
 */
#include "ui/testing/target_display.hpp"

#include <FL/x.H>

namespace ui::testing {

namespace {

_XDisplay* current = nullptr;

}  // namespace

TargetDisplay::TargetDisplay(_XDisplay* display) : previous_(current) {
    current = display;
}

TargetDisplay::~TargetDisplay() {
    current = previous_;
}

_XDisplay* target_display() {
    if (current) {
        return current;
    }
    fl_open_display();
    return fl_display;
}

bool targets_other_display() {
    return current != nullptr;
}

}  // namespace ui::testing
