#include "ui/widgets/slider.hpp"

#include <FL/Fl.H>

namespace ui::widgets {

int Slider::handle(int event) {
    if (event != FL_RELEASE) {
        return Fl_Hor_Slider::handle(event);
    }
    // The release's position moves the value first, quietly, so that a callback on release
    // sees it once; a slider that reports only changes reports this one as a change.
    const double before = value();
    const Fl_When kept = when();
    when(0);
    Fl_Hor_Slider::handle(FL_DRAG);
    when(kept);
    if (value() != before && (kept & FL_WHEN_CHANGED) != 0 && (kept & FL_WHEN_RELEASE) == 0) {
        do_callback();
    }
    return Fl_Hor_Slider::handle(FL_RELEASE);
}

}  // namespace ui::widgets
