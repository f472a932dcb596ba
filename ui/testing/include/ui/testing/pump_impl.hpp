/*
 * Checks done() between FLTK waits of at most 10 ms, then drains pending events before the final
 * answer.
 */
#pragma once

#include <FL/Fl.H>

namespace ui::testing {

template <class Done>
bool pump_until(Done done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
        Fl::wait(0.01);
    }
    pump_until_idle();
    return done();
}

}  // namespace ui::testing
