#include "desktop/update_flow.hpp"

#include <FL/Fl.H>
#include <FL/x.H>

#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "desktop/dialogs.hpp"
#include "desktop/download_window.hpp"
#include "desktop/hotkey_registry.hpp"
#include "desktop/main_window.hpp"
#include "desktop/tray.hpp"
#include "desktop/ui_message.hpp"
#include "desktop/update/install.hpp"
#include "desktop/update/relaunch.hpp"
#include "desktop/update_download.hpp"
#include "desktop/version.hpp"
#include "log.hpp"

namespace desktop {
namespace {

void release(std::unique_ptr<Fl_Window>& window) {
    if (window) {
        window->hide();
        window.reset();
    }
}

std::optional<std::filesystem::path> executable() {
    auto path = update::captured_executable_path();
    return path ? std::optional(std::move(path).value()) : std::nullopt;
}

// The new process registers the same global hotkeys and docks its own tray icon as soon as
// it starts, while this one still lives for 200 ms.
void let_go_for_the_new_process(App& app) {
    stop_hotkey_registry(app);
    remove_tray_icon(app);
    if (fl_display) {
        XSync(fl_display, False);
    }
}

// No new process started: this one goes on with its hotkeys and, in a session, its icon.
void take_back_from_the_new_process(App& app, bool had_tray) {
    start_hotkey_registry(app);
    if (had_tray) {
        replace_tray_icon(app);
    }
}

// The dialog stands above the banner, or below it where the screen has no room above, so
// that the error can be read beside it.
void place_clear_of(Fl_Window& dialog, const Fl_Widget& banner) {
    constexpr int GAP = 10;
    const Fl_Window* window = banner.window();
    if (!window) {
        return;
    }
    const int top = window->y() + banner.y();
    int sx = 0, sy = 0, sw = 0, sh = 0;
    Fl::screen_work_area(sx, sy, sw, sh);
    int y = top - GAP - dialog.h();
    if (y < sy) {
        y = top + banner.h() + GAP;
    }
    dialog.position(dialog.x(), y);
}

// Only what this run's download wrote: an archive of the same name put beside the program by
// hand is the user's.
void discard_own_download(App& app) {
    if (!app.update_download) {
        return;
    }
    if (const auto removed = discard_downloaded_update(*app.update_download->state)) {
        log::update().info("Removed the downloaded update {}", removed->string());
    }
}

// The banner lives in the main window, which the update flow opens only when it ends; the
// ready dialog stays in front for another try.
void report_install_error(App& app, std::string text) {
    if (!app.main_window) {
        show_connect_screen(app);
        if (app.update_window) {
            if (app.error_banner) {
                place_clear_of(*app.update_window, *app.error_banner);
            }
            app.update_window->show();
        }
    }
    log::update().error("Update installation failed: {}", text);
    post_ui_message(UiMessage::ShowError{std::move(text)});
}

}  // namespace

void start_update_download(App& app, const std::string& version) {
    release(app.splash_window);
    DownloadJob job{update_source_from_environment(), version,
                    update::program_folder(executable())};
    // Kept whole, so that the file removed later is the one written, whatever the folder.
    std::error_code failed;
    if (auto absolute = std::filesystem::absolute(job.folder, failed); !failed) {
        job.folder = std::move(absolute);
    }
    app.update_download = UpdateDownload{job.state};
    auto window = show_download_window(version, job.state);
    start_download(std::move(job));
    release(app.update_window);
    app.update_window = std::move(window);
}

void decline_update(App& app) {
    discard_own_download(app);
    close_update_dialogs(app);
}

void show_download_finished(App& app, const std::string& zip_path) {
    if (app.update_window) {
        app.update_window = show_update_ready(zip_path, app.update_window.get());
    } else {
        // Cancelled after the last byte: the window is gone, and so is the archive.
        discard_own_download(app);
    }
}

void show_download_failed(App& app, const std::string& error) {
    if (app.update_window) {
        app.update_window = show_update_failed(error, app.update_window.get());
    }
}

void install_downloaded_update(App& app, const std::string& zip_path) {
    auto path = update::captured_executable_path();
    if (!path) {
        report_install_error(app, path.error().message);
        return;
    }
    const std::filesystem::path& exe = path.value();
    // Only what this run's download wrote goes with the installation.
    const auto discard_archive = [&app] {
        if (app.update_download) {
            discard_downloaded_update(*app.update_download->state);
        }
    };
    if (auto installed =
            update::install_update(zip_path, update::program_folder(exe), exe, discard_archive);
        !installed) {
        report_install_error(app, installed.error().message);
        return;
    }
    // Returns only when the new version could not be started.
    const bool had_tray = app.tray != nullptr;
    auto relaunched = update::relaunch(exe, [&app] { let_go_for_the_new_process(app); });
    take_back_from_the_new_process(app, had_tray);
    report_install_error(app, relaunched.error().message);
}

}  // namespace desktop
