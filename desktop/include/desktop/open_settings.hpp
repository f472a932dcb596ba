#pragma once

#include "desktop/app.hpp"

namespace desktop {

// Opens the settings window with the last polled audio devices over the main window (over the
// whole screen without one).
void open_settings(App& app);

// An open settings window is built again from the App's settings, where it stood and with the
// same tab, so that it shows what a reset left.
void refresh_open_settings(App& app);

}  // namespace desktop
