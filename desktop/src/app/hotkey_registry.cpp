#include "desktop/hotkey_registry.hpp"

#include <FL/Fl.H>

namespace desktop {
namespace {

// X events on the hotkey facility's own connection wake the loop; the pass takes them.
void on_hotkey_connection(int, void*) {}

}  // namespace

void start_hotkey_registry(App& app) {
    stop_hotkey_registry(app);
    app.hotkeys.emplace(start_hotkeys(app.settings.keybinds));
    if (const auto fd = app.hotkeys->fd()) {
        Fl::add_fd(*fd, FL_READ, on_hotkey_connection);
    }
}

void stop_hotkey_registry(App& app) {
    if (!app.hotkeys) {
        return;
    }
    if (const auto fd = app.hotkeys->fd()) {
        Fl::remove_fd(*fd);
    }
    app.hotkeys.reset();
}

}  // namespace desktop
