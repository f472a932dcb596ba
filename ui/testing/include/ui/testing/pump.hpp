#pragma once

#include <chrono>

namespace ui::testing {

// Runs the FLTK loop until no event is pending and the X server has answered everything sent,
// or until `limit` has passed.
void pump_until_idle(std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

// Pumps until `done()` holds, or `limit` has passed; returns done().
template <class Done>
bool pump_until(Done done, std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

}  // namespace ui::testing

#include "ui/testing/pump_impl.hpp"
