#pragma once

// The splash shown while the version check runs, and the dialogs of the update flow. Each
// dialog's close request posts SkipUpdate and hides it; Escape is ignored. Its buttons stay
// active, so a second click posts its message again.

#include <FL/Fl_Widget.H>
#include <FL/Fl_Window.H>

#include <memory>
#include <string>

namespace desktop {

// 400 x 200, borderless, centred on the main screen's work area; Escape does not hide it.
std::unique_ptr<Fl_Window> show_splash();

// Hides `replaced` (when given), then shows the dialog offering `version`. Skip posts
// SkipUpdate, "update-now" posts DownloadUpdate.
std::unique_ptr<Fl_Window> show_update_available(const std::string& version, Fl_Window* replaced);

// Hides `replaced` (when given), then shows the failed download's error text as given.
// Continue posts SkipUpdate.
std::unique_ptr<Fl_Window> show_update_failed(const std::string& error, Fl_Window* replaced);

// Hides `replaced` (when given), then offers to install the archive at `zip_path`. "Not now"
// posts SkipUpdate, the install button InstallUpdate with the path.
std::unique_ptr<Fl_Window> show_update_ready(const std::string& zip_path, Fl_Window* replaced);

// The update dialogs' window callback: only the close request counts.
void on_update_dialog_close(Fl_Widget* widget, void*);

}  // namespace desktop
