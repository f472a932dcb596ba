#include "desktop/update_flow.hpp"

#include <memory>
#include <utility>

#include "desktop/dialogs.hpp"
#include "desktop/download_window.hpp"
#include "desktop/update_download.hpp"
#include "desktop/version.hpp"

namespace desktop {
namespace {

void release(std::unique_ptr<Fl_Window>& window) {
    if (window) {
        window->hide();
        window.reset();
    }
}

std::filesystem::path program_folder() {
    return ".";
}

}  // namespace

void start_update_download(App& app, const std::string& version) {
    release(app.splash_window);
    DownloadJob job{update_source_from_environment(), version, program_folder()};
    auto window = show_download_window(version, job.state);
    start_download(std::move(job));
    release(app.update_window);
    app.update_window = std::move(window);
}

void show_download_finished(App& app, const std::string& zip_path) {
    if (app.update_window) {
        app.update_window = show_update_ready(zip_path, app.update_window.get());
    }
}

void show_download_failed(App& app, const std::string& error) {
    if (app.update_window) {
        app.update_window = show_update_failed(error, app.update_window.get());
    }
}

}  // namespace desktop
