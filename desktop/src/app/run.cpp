#include <FL/Fl.H>

#include "desktop/app.hpp"
#include "desktop/device_poller.hpp"
#include "desktop/dialogs.hpp"
#include "desktop/hotkey_registry.hpp"
#include "desktop/loop.hpp"
#include "desktop/shutdown.hpp"
#include "desktop/termination.hpp"
#include "desktop/ui_dump.hpp"
#include "desktop/version.hpp"

namespace desktop {
namespace {

constexpr std::chrono::milliseconds DEVICE_POLL_INTERVAL{2500};

struct LoopCheck {
    App* app = nullptr;
    bool running = false;
};

constexpr double WAITING_SENDS_RETRY_SECONDS = 0.02;

// Its expiry only ends the toolkit's wait, so the next pass offers the waiting slider values
// again; a stalled worker wakes nobody when it drains.
void retry_waiting_sends(void*) {}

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
    const App& app = *check.app;
    if ((app.voice_latest.waiting() || app.screen_latest.waiting()) &&
        !Fl::has_timeout(retry_waiting_sends)) {
        Fl::add_timeout(WAITING_SENDS_RETRY_SECONDS, retry_waiting_sends);
    }
    check.running = false;
}

}  // namespace

void run_app(App& app) {
    const TerminationSignals signals;
    start_hotkey_registry(app);
    app.splash_window = show_splash();
    start_version_check(update_source_from_environment());
    UiMessage::DevicesPolled devices = list_audio_devices();
    app.input_devices = std::move(devices.inputs);
    app.output_devices = std::move(devices.outputs);
    app.device_poller = std::make_unique<DevicePoller>(DEVICE_POLL_INTERVAL, list_audio_devices);
    install_ui_dump();

    set_ui_message_wake(wake_ui);
    LoopCheck check{&app};
    Fl::add_check(loop_check, &check);
    hold_if_asked();
    // A dialog's close request hides its window before its message is handled; with no other
    // window shown, that message still decides whether the program goes on.
    while (Fl::first_window() || app.hidden_to_tray || ui_messages_pending()) {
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
