#pragma once

// The shell's side of the update flow, on the UI thread: the download window and its thread,
// the dialogs that replace it, and the installation.

#include <string>

#include "desktop/app.hpp"

namespace desktop {

// Releases the update-available dialog, shows the download window in `update_window` and
// starts the download of `version`.
void start_update_download(App& app, const std::string& version);

// The user declined the offer, the ready archive or a failed download: the files this run's
// download wrote are removed (nothing else), then the connect screen is shown.
void decline_update(App& app);

// The ready or failed dialog in place of the window in `update_window`; nothing when the
// slot is already empty (a finished archive is then removed).
void show_download_finished(App& app, const std::string& zip_path);
void show_download_failed(App& app, const std::string& error);

// Installs the archive over the running client and starts the new version, which ends this
// process. An error goes to the banner and the ready dialog stays, so that a second click
// tries everything again.
void install_downloaded_update(App& app, const std::string& zip_path);

}  // namespace desktop
