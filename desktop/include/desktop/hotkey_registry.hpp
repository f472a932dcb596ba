#pragma once

// The App's global hotkeys, with their X connection watched by the UI loop.

#include "desktop/app.hpp"

namespace desktop {

// A new registry with the settings' bindings in place of any earlier one.
void start_hotkey_registry(App& app);
// The registry and its watch gone: every hotkey released.
void stop_hotkey_registry(App& app);

}  // namespace desktop
