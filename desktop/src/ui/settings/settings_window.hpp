#pragma once

// The settings window: five panels behind a column of tabs, Reset and Save and Close below.
// Every control posts its change at once; the window keeps no state beyond its widgets.

#include <FL/Fl_Window.H>

#include <cstddef>

#include "audio/devices.hpp"
#include "audio/records.hpp"
#include "client/config/settings.hpp"

namespace desktop::settings {

struct ParentRect {
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;
};

// Builds and shows the window centred on `parent`, with tab `first_tab` (0 General to
// 4 About) shown. The toolkit owns it: it is deleted once its close button or Save and Close
// has hidden it.
Fl_Window* build_settings_window(const client::config::Settings& settings,
                                 const audio::DeviceInfoList& inputs,
                                 const audio::DeviceInfoList& outputs,
                                 audio::SharedF32 output_level, audio::SharedF32 input_level,
                                 ParentRect parent, std::size_t first_tab = 0);

// The window built last while it is open; null otherwise.
Fl_Window* open_settings_window();
// The tab it shows.
std::size_t shown_tab(const Fl_Window& window);
// Hides and deletes it without posting anything.
void discard_settings_window(Fl_Window& window);

}  // namespace desktop::settings
