#pragma once

#include "desktop/app.hpp"

namespace desktop {

// Opens the settings window with the last polled audio devices over the main window (over the
// whole screen without one).
void open_settings(App& app);

}  // namespace desktop
