#pragma once

#include <string_view>
#include <vector>

#include <FL/Fl_Widget.H>

namespace ui::testing {

// Visible widgets of every shown window, depth first, whose raw label equals `label`.
std::vector<Fl_Widget*> find_by_label(std::string_view label);
// Visible widgets whose class name (as the widget dump writes it) equals `type`.
std::vector<Fl_Widget*> find_by_type(std::string_view type);
// The first widget with the label; fails the test when none.
Fl_Widget& widget_labelled(std::string_view label);

}  // namespace ui::testing
