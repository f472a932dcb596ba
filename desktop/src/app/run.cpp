#include <FL/Fl.H>

#include "desktop/app.hpp"
#include "desktop/dialogs.hpp"
#include "desktop/hotkey_registry.hpp"
#include "desktop/loop.hpp"
#include "desktop/shutdown.hpp"
#include "desktop/ui_dump.hpp"
#include "desktop/version.hpp"

namespace desktop {
namespace {

constexpr double DEVICE_POLL_SECONDS = 2.5;

audio::DeviceInfoList listed(platform::Result<audio::DeviceInfoList> devices) {
    return devices ? std::move(devices).value() : audio::DeviceInfoList{};
}

void poll_devices(void*) {
    post_ui_message(UiMessage::DevicesPolled{listed(audio::list_input_devices()),
                                             listed(audio::list_output_devices())});
    Fl::repeat_timeout(DEVICE_POLL_SECONDS, poll_devices);
}

struct LoopCheck {
    App* app = nullptr;
    bool running = false;
};

// Runs in every toolkit wait, also inside the nested loop of a modal dialog, so the workers
// never stall on full event channels; never re-entered.
void loop_check(void* data) {
    auto& check = *static_cast<LoopCheck*>(data);
    if (check.running) {
        return;
    }
    check.running = true;
    clear_pending_wake();
    const PassResult result = run_pass(*check.app);
    if (result.more_pending) {
        // The wakes of the events left behind were folded into the one just taken.
        wake_ui();
    }
    check.running = false;
}

}  // namespace

void run_app(App& app) {
    start_hotkey_registry(app);
    app.splash_window = show_splash();
    start_version_check(update_source_from_environment());
    app.input_devices = listed(audio::list_input_devices());
    app.output_devices = listed(audio::list_output_devices());
    Fl::add_timeout(DEVICE_POLL_SECONDS, poll_devices);
    install_ui_dump();

    set_ui_message_wake(wake_ui);
    LoopCheck check{&app};
    Fl::add_check(loop_check, &check);
    while (Fl::first_window() || app.hidden_to_tray) {
        Fl::wait(1e20);
    }
    Fl::remove_check(loop_check, &check);
    if (app.hotkeys) {
        if (const auto fd = app.hotkeys->fd()) {
            Fl::remove_fd(*fd);
        }
    }
    shut_down(app);
}

}  // namespace desktop
