#pragma once

// The Keyboard panel of the settings window: one row per action with its combination and a
// Record button, and the poll timer that applies what the key recorder caught.

#include <FL/Fl_Window.H>

#include "client/config/settings.hpp"
#include "ui/widgets/flex.hpp"

namespace desktop::settings {

// Built into the current group at (x, y), 530 × 400, hidden; starts the 50-ms poll timer,
// which stops for good (and disarms a pending recording) once `window` is gone or hidden.
ui::widgets::Flex* build_keybinds_panel(Fl_Window& window, const client::config::Settings& settings,
                                        int x, int y);

}  // namespace desktop::settings
