#pragma once

#include <FL/Fl_Window.H>

#include <cstdint>
#include <memory>
#include <string>

namespace desktop {

// The per-user popup above the pointer at (x, y): volume slider, local mute, reset and, for a
// live user, watch. Each control posts its message and hides the popup.
std::unique_ptr<Fl_Window> build_user_popup(std::uint64_t id, const std::string& name, float volume,
                                            bool locally_muted, bool live, int x, int y);

// The dump's fields of a user popup; false for other widgets.
bool describe_user_popup(const Fl_Widget& widget, std::uint64_t& id, std::string& name);

// The popup's top edge: y minus the height, saturating.
int popup_top(int y, int height);

}  // namespace desktop
