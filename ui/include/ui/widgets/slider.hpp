#pragma once

#include <FL/Fl_Hor_Slider.H>

namespace ui::widgets {

// A horizontal slider that stays where the button was let go. FLTK merges pointer motions and
// hands the merged one over after the other events read with it, so when a busy loop reads the
// last motions and the release together, a plain slider keeps the value of an earlier motion.
class Slider : public Fl_Hor_Slider {
  public:
    using Fl_Hor_Slider::Fl_Hor_Slider;

    int handle(int event) override;
};

}  // namespace ui::widgets
