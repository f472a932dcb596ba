#pragma once

// The connect form: title, tagline, error line, nickname and password, the server note, the
// Connect, Settings and Quit buttons and the device warning line. Its buttons only post
// application messages.

#include <FL/Fl_Box.H>
#include <FL/Fl_Group.H>

#include <string_view>

#include "client/config/settings.hpp"

namespace desktop {

struct ConnectView {
    Fl_Group* root = nullptr;
    Fl_Box* error_line = nullptr;
    Fl_Box* device_warning_line = nullptr;
    Fl_Box* server_note = nullptr;
};

// Built inside the current group, filling it.
ConnectView build_connect_view(const client::config::Settings& settings);

// The note under the password names this server from now on.
void show_server_note(ConnectView& view, std::string_view address);

}  // namespace desktop
