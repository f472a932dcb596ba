#pragma once

// The main window with its two pages, and the small helpers the shell's handlers share.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "desktop/app.hpp"

namespace desktop {

inline constexpr const char* PRODUCT_NAME = "tavrune";

// Creates the main window with the connect page shown, when it does not exist.
void ensure_main_window(App& app);
void show_connect_screen(App& app);
// A new connect view from the current settings in place of the old one.
void rebuild_connect_view(App& app);
// Hides and releases the splash or update dialogs, then shows the connect screen.
void close_update_dialogs(App& app);

// Red text in the error banner (when it exists), on whichever page is shown, and in every
// case a 5 s timer that posts ClearError for this text.
void show_error_banner(App& app, std::string_view text);
// Empties the banner when it still shows the text numbered `shown`: a newer text keeps its 5 s.
void clear_error_banner(App& app, std::uint64_t shown);
void clear_error_banner(App& app);

// The user's name, or "fallback-username" with the id.
std::string display_name(const App& app, std::uint64_t id);
// A system line in the chat view, when it exists.
void append_chat_line(App& app, std::string_view text);

// The session's state part of the welcome: own id, users, voice start and peers.
void build_main_ui(App& app, std::uint64_t own_id,
                   const std::map<std::uint64_t, std::string>& users,
                   const std::string& server_name, const std::string& greeting);
// Back to the not-connected state after a disconnect.
void reset_session_ui(App& app);

// Hides every shown window, which ends the main loop.
void quit_app();

// Position of a window of this size centred in the area, with truncating division.
struct Position {
    int x = 0;
    int y = 0;
};
Position centred(int area_width, int area_height, int width, int height);
// Where the main window opens: the saved place when x and y are both saved, else centred on
// the main screen.
Position main_window_position(const client::config::WindowSettings& window, int screen_width,
                              int screen_height);

}  // namespace desktop
