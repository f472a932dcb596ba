#include "desktop/open_settings.hpp"

#include <FL/Fl.H>

#include "ui/settings/settings_window.hpp"

namespace desktop {

// The lists of the last device poll: a listing here could stall the UI thread behind a
// PulseAudio daemon that stopped answering.
void open_settings(App& app) {
    settings::ParentRect parent{0, 0, Fl::w(), Fl::h()};
    if (app.main_window) {
        const Fl_Window& main = *app.main_window;
        parent = {main.x(), main.y(), main.w(), main.h()};
    }
    settings::build_settings_window(app.settings, app.input_devices, app.output_devices,
                                    app.meters.output_level, app.meters.processed_level, parent);
}

void refresh_open_settings(App& app) {
    Fl_Window* old = settings::open_settings_window();
    if (!old) {
        return;
    }
    // The new window takes the old one's place and tab.
    const settings::ParentRect place{old->x(), old->y(), old->w(), old->h()};
    const std::size_t tab = settings::shown_tab(*old);
    settings::discard_settings_window(*old);
    settings::build_settings_window(app.settings, app.input_devices, app.output_devices,
                                    app.meters.output_level, app.meters.processed_level, place,
                                    tab);
}

}  // namespace desktop
