#pragma once

// The splash shown while the version check runs, and the update-available dialog.

#include <FL/Fl_Window.H>

#include <memory>
#include <string>

namespace desktop {

// 400 x 200, borderless, centred on the main screen's work area; Escape does not hide it.
std::unique_ptr<Fl_Window> show_splash();

// Hides `replaced` (when given), then shows the dialog offering `version`. Skip and the close
// request post SkipUpdate, "update-now" posts DownloadUpdate; Escape is ignored.
std::unique_ptr<Fl_Window> show_update_available(const std::string& version, Fl_Window* replaced);

}  // namespace desktop
