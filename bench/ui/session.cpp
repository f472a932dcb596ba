// What the session screen costs the UI thread: the user list of 64 users rebuilt and updated
// in place, one device poll (the listing, cache cold and warm, which the poller thread does,
// and the posted lists the UI thread takes), and a full redraw of the session window. The
// device poll needs PulseAudio (PULSE_SERVER).

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "audio/devices.hpp"
#include "client/channels.hpp"
#include "desktop/app.hpp"
#include "desktop/loop.hpp"
#include "desktop/main_window.hpp"
#include "desktop/session_screen.hpp"
#include "i18n/i18n.hpp"
#include "sections.hpp"

// Last: X11 defines names the project headers use.
#include <FL/Fl.H>
#include <FL/x.H>

namespace bench_ui {
namespace {

constexpr int USERS = 64;
constexpr std::uint64_t OWN_ID = 1;
constexpr std::uint64_t LATE_ID = 1000;

std::map<std::uint64_t, std::string> user_names() {
    std::map<std::uint64_t, std::string> names;
    for (int i = 0; i < USERS; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "user%02d", (i * 37) % USERS);
        names[OWN_ID + static_cast<std::uint64_t>(i)] = name;
    }
    return names;
}

// Both lists, or nothing when either cannot be listed.
std::optional<desktop::UiMessage::DevicesPolled> list_once(audio::DeviceLists& lists) {
    auto inputs = lists.inputs();
    auto outputs = lists.outputs();
    if (!inputs || !outputs) {
        return std::nullopt;
    }
    return desktop::UiMessage::DevicesPolled{std::move(inputs).value(), std::move(outputs).value()};
}

void flush_to_server() {
    Fl::flush();
    XSync(fl_display, False);
}

}  // namespace

void session() {
    i18n::init("en");
    client::WorkerChannels channels = client::make_worker_channels();
    desktop::App app(channels);
    // Stands in for the voice and screen threads, which take every command the UI sends.
    std::jthread workers([&channels](std::stop_token stop) {
        while (!stop.stop_requested()) {
            channels.voice_rx.recv_timeout(std::chrono::milliseconds(20));
            while (channels.screen_rx.try_recv()) {
            }
        }
    });

    desktop::build_main_ui(app, OWN_ID, user_names(), "Bench server", "hello");
    while (Fl::wait(0.0) > 0) {
    }
    flush_to_server();

    // Each call sees a user more or less than the last: a full rebuild in name order.
    const double rebuild = mean_ms(50, [&] {
        if (app.users.erase(LATE_ID) == 0) {
            app.users[LATE_ID] = desktop::UserEntry{"user-late"};
        }
        desktop::rebuild_user_list(app);
    });
    std::printf("rebuild_user_list, %d users, full rebuild: %.3f ms\n", USERS, rebuild);

    bool speaking = false;
    const double in_place = mean_ms(200, [&] {
        speaking = !speaking;
        app.users.at(OWN_ID + 5).speaking = speaking;
        app.users.at(OWN_ID + 9).muted = speaking;
        desktop::rebuild_user_list(app);
    });
    std::printf("rebuild_user_list, %d users, update in place: %.3f ms\n", USERS, in_place);

    audio::DeviceLists warm_lists;
    if (const auto polled = list_once(warm_lists)) {
        const double cold = mean_ms(10, [&] {
            audio::DeviceLists fresh;
            list_once(fresh);
        });
        const double warm = mean_ms(1000, [&] { list_once(warm_lists); });
        std::printf("device listing on the poller thread: cache cold %.3f ms, warm %.4f ms\n", cold,
                    warm);
        // The poll's whole cost to the UI thread: the message with the lists, handled.
        const double taken = mean_ms(1000, [&] {
            desktop::post_ui_message(*polled);
            desktop::run_pass(app);
        });
        std::printf("device poll on the UI thread: %.4f ms\n", taken);
    } else {
        std::printf("device poll on the UI thread: no audio devices to list (PULSE_SERVER?)\n");
    }

    flush_to_server();
    const double redraw = mean_ms(100, [&] {
        app.main_window->redraw();
        flush_to_server();
    });
    std::printf("full redraw of the %dx%d session window, %d users: %.3f ms\n",
                app.main_window->w(), app.main_window->h(), USERS, redraw);

    app.tray.reset();
    app.sidebar.reset();
    app.chat.reset();
    app.main_window.reset();
}

}  // namespace bench_ui
