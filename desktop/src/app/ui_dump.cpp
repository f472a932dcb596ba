/*
 * On SIGUSR1, writes the widgets and the tray icon as JSON to the path in TAVRUNE_UI_DUMP; with
 * that variable unset or empty, nothing is installed. The handler just sets a flag, since little
 * else is allowed in a signal handler, and a repeating FLTK timeout picks the flag up about 0.1 s
 * later at most and writes the file.
 */
#include "desktop/ui_dump.hpp"

#include <FL/Fl.H>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>

#include "desktop/sidebar.hpp"
#include "desktop/tray.hpp"
#include "log.hpp"
#include "ui/dump.hpp"

namespace desktop {
namespace {

constexpr double POLL_SECONDS = 0.1;

volatile std::sig_atomic_t dump_requested = 0;

void on_sigusr1(int) {
    dump_requested = 1;
}

void poll_dump(void* data) {
    const auto& path = *static_cast<const std::filesystem::path*>(data);
    if (dump_requested) {
        // Cleared before the write, so a signal arriving during it leads to another dump.
        dump_requested = 0;
        if (!write_ui_dump(path)) {
            log::app().warn("Cannot write the widget dump to {}", path.string());
        }
    }
    Fl::repeat_timeout(POLL_SECONDS, poll_dump, data);
}

nlohmann::json dump_json() {
    nlohmann::json dump = ui::dump_windows();
    dump["tray"] = nullptr;
    if (const auto tray = current_tray_geometry()) {
        dump["tray"] = {{"docked", tray->docked},
                        {"x", tray->x},
                        {"y", tray->y},
                        {"w", tray->w},
                        {"h", tray->h}};
    }
    return dump;
}

}  // namespace

// Writes beside the target and renames over it, so a reader sees the old dump or the whole new
// one.
bool write_ui_dump(const std::filesystem::path& path) {
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << dump_json().dump();
        if (!out.flush()) {
            return false;
        }
    }
    std::error_code error;
    std::filesystem::rename(temporary, path, error);
    return !error;
}

void install_ui_dump() {
    const char* target = std::getenv("TAVRUNE_UI_DUMP");
    if (!target || !*target) {
        return;
    }
    // Static, because the repeating timeout keeps a pointer to it.
    static const std::filesystem::path path(target);
    install_sidebar_dump();
    struct sigaction action {};
    action.sa_handler = on_sigusr1;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &action, nullptr);
    Fl::add_timeout(POLL_SECONDS, poll_dump, const_cast<std::filesystem::path*>(&path));
}

}  // namespace desktop
