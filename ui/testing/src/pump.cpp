#include "ui/testing/pump.hpp"

#include <X11/Xlib.h>

#include <FL/Fl.H>
#include <FL/x.H>

namespace ui::testing {

void pump_until_idle(std::chrono::milliseconds limit) {
    // FLTK's readiness check reads the display's queue, and a test may pump before any
    // window has opened it.
    fl_open_display();
    const auto end = std::chrono::steady_clock::now() + limit;
    int quiet_rounds = 0;
    // Idle means: several rounds in a row with nothing queued after a round trip to the server.
    while (quiet_rounds < 3 && std::chrono::steady_clock::now() < end) {
        Fl::flush();
        XSync(fl_display, False);
        const bool pending = Fl::ready() || XPending(fl_display) > 0;
        if (pending) {
            Fl::check();
            quiet_rounds = 0;
        } else {
            Fl::wait(0.005);
            ++quiet_rounds;
        }
    }
    Fl::flush();
    XSync(fl_display, False);
}

}  // namespace ui::testing
