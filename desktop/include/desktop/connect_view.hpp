#pragma once

// The connect form: title, tagline, error line, nickname and password, the server note, the
// Connect, Settings and Quit buttons and the device warning line. Its buttons only post
// application messages.

#include <FL/Fl_Box.H>
#include <FL/Fl_Group.H>

#include "client/config/settings.hpp"

namespace desktop {

struct ConnectView {
    Fl_Group* root = nullptr;
    Fl_Box* error_line = nullptr;
    Fl_Box* device_warning_line = nullptr;
};

// Built inside the current group, filling it.
ConnectView build_connect_view(const client::config::Settings& settings);

}  // namespace desktop
