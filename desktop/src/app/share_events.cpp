/*
 * Runs the UI side of screen sharing: the own share's button, chat lines and stats, and the viewer
 * windows for other users' shares. Requests go out as commands, and the button changes only when
 * the screen worker's ShareStarted or ShareStopped comes back through handle_video_event. A
 * started share also arms a timer that posts a tick each second while the shared sharing flag is
 * set; stream_stats_tick then shows the figures.
 */
#include "desktop/share_events.hpp"

#include "desktop/loop.hpp"
#include "desktop/main_window.hpp"
#include "desktop/share_dialog.hpp"
#include "desktop/ui_message.hpp"
#include "i18n/i18n.hpp"
#include "log.hpp"
#include "ui/widgets/palette.hpp"
#include "viewer_frames.hpp"

namespace desktop {
namespace {

namespace palette = ui::widgets::palette;

// Overload set for std::visit, built from the lambdas it is given.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

constexpr double STATS_SECONDS = 1.0;

// Holds shared handles only, so it outlives any App state it was armed from.
struct StatsTimer {
    std::shared_ptr<std::atomic<bool>> sharing;
    audio::SharedFlag running;
    OneShotTimer timer;

    // Rearms itself with a copy, so the chain goes on by itself. Once sharing is off it clears
    // running, which lets the next share arm a new chain.
    void operator()() const {
        if (sharing->load()) {
            post_ui_message(UiMessage::StreamStatsTick{});
            timer(STATS_SECONDS, *this);
        } else {
            running->store(false);
        }
    }
};

void show_own_share(Sidebar& sidebar, bool sharing) {
    sidebar.own_sharing = sharing;
    Fl_Button& button = *sidebar.share_button();
    // copy_label, because the translated string is a temporary and label() would keep a pointer
    // into it.
    button.copy_label(i18n::tr(sharing ? "stop-sharing" : "share-screen").c_str());
    const Fl_Color colour = sharing ? palette::DANGER_RED : palette::BUTTON;
    button.color(colour);
    // FLTK draws a pressed button in the selection colour, so both are set alike to keep the
    // button from changing colour while held.
    button.selection_color(colour);
    button.labelcolor(sharing ? palette::WHITE : palette::TEXT);
    button.redraw();
}

void share_started(App& app, video::Quality quality) {
    const std::string name(video::quality_label(quality));
    log::app().info("📺 Screen share started: {}", name);
    append_chat_line(app, i18n::tr("chat-share-started", {{"quality", name}}));
    if (app.sidebar) {
        show_own_share(*app.sidebar, true);
    }
    start_stats_timer(app);
}

// The server tells the sharer too of its own share's start and stop; the own share has its
// own lines (and a refused one only a banner).
bool is_own(const App& app, std::uint64_t id) {
    return app.own_id == id;
}

// Prefers the name noted when the network event reported the stop, as the user may be gone by now.
// The note is used up, so a later share under the same id cannot pick up an old name.
std::string stopped_sharer_name(App& app, std::uint64_t id) {
    const auto found = app.stopped_sharer_names.find(id);
    if (found == app.stopped_sharer_names.end()) {
        return display_name(app, id);
    }
    std::string name = std::move(found->second);
    app.stopped_sharer_names.erase(found);
    return name;
}

void share_stopped(App& app) {
    log::app().info("📺 Screen share stopped");
    append_chat_line(app, i18n::tr("chat-share-stopped"));
    if (app.sidebar) {
        show_own_share(*app.sidebar, false);
        // An empty value takes the last share's figures off the sidebar.
        app.sidebar->set_stream_stats(std::nullopt);
    }
}

}  // namespace

// Decides by the flag shared with the worker, not by the button's state. Starting only opens the
// dialog, and without a main window nothing happens.
void toggle_screen_share(App& app) {
    if (app.stream_stats.sharing->load()) {
        app.send_screen(client::ScreenCommand::StopShare{});
    } else if (app.main_window) {
        build_share_dialog(*app.main_window);
    }
}

void watch_stream(App& app, std::uint64_t id) {
    // One viewer per sharer: a second request opens no window and sends no second Subscribe.
    if (app.viewers.count(id) > 0) {
        return;
    }
    const std::string name = display_name(app, id);
    app.viewers.emplace(id, build_viewer_window(id, name, app.video_clock()));
    app.send_net(client::NetCommand::Subscribe{id});
    append_chat_line(app, i18n::tr("chat-watching", {{"name", name}}));
}

// For a stop the user asked for: close_viewer only removes the window, so the server has to be
// told separately.
void stop_watching(App& app, std::uint64_t id) {
    close_viewer(app, id);
    app.send_net(client::NetCommand::Unsubscribe{id});
    append_chat_line(app, i18n::tr("chat-stopped-watching", {{"name", display_name(app, id)}}));
}

// Safe to call for an id without a viewer, which the event handlers rely on.
void close_viewer(App& app, std::uint64_t id) {
    const auto viewer = app.viewers.find(id);
    if (viewer == app.viewers.end()) {
        return;
    }
    // Hidden while the window still exists; erasing the entry gives up the viewer.
    viewer->second.window->hide();
    app.viewers.erase(viewer);
}

void close_all_viewers(App& app) {
    // Starts again from begin() each time, because close_viewer erases the entry and would
    // invalidate a loop's iterator.
    while (!app.viewers.empty()) {
        close_viewer(app, app.viewers.begin()->first);
    }
}

void start_stats_timer(App& app) {
    // exchange tests and sets in one step. If a share stops and starts again within the second,
    // the pending tick finds sharing set and carries on, and no second chain is armed.
    if (app.stats_timer_running->exchange(true)) {
        return;
    }
    app.one_shot_timer(STATS_SECONDS, StatsTimer{app.stream_stats.sharing, app.stats_timer_running,
                                                 app.one_shot_timer});
}

StreamStatsView stream_stats_view(const client::StreamStats& stats) {
    StreamStatsView view;
    // Empty when no quality is set, which shows as unknown.
    const auto quality = stats.quality->get();
    view.quality = quality ? std::string(video::quality_label(*quality)) : i18n::tr("unknown");
    // 51200 bytes become 50.0, and 2500 µs below become 2.5 ms.
    view.frame_kb = static_cast<float>(stats.last_frame_bytes->load()) / 1024.0F;
    view.encode_ms = static_cast<float>(stats.encode_us->load()) / 1000.0F;
    view.viewers = stats.viewers->load();
    view.capture_rate_percent = stats.capture_rate_percent->load();
    view.loss_percent = stats.viewer_loss_percent->load();
    return view;
}

void stream_stats_tick(App& app) {
    // Checked again because a tick may still be queued when the share ends; without this it would
    // bring back the figures share_stopped has cleared.
    if (app.stream_stats.sharing->load() && app.sidebar) {
        app.sidebar->set_stream_stats(stream_stats_view(app.stream_stats));
    }
}

void handle_video_event(App& app, client::ScreenEvent event) {
    using client::ScreenEvent;
    spdlog::logger& log = log::app();
    std::visit(
        Overloaded{
            [&](ScreenEvent::ShareStarted& e) { share_started(app, e.quality); },
            [&](ScreenEvent::ShareStopped&) { share_stopped(app); },
            [&](ScreenEvent::Error& e) {
                show_error_banner(app, i18n::tr("error-screen-share", {{"error", e.text}}));
            },
            [&](ScreenEvent::Frame& e) { show_viewer_frame(app, std::move(e.frame)); },
            [&](ScreenEvent::PeerShareStarted& e) {
                const std::string name = display_name(app, e.id);
                log.info("📺 {} started sharing ({}x{})", name, e.width, e.height);
                if (!is_own(app, e.id)) {
                    append_chat_line(app, i18n::tr("chat-peer-sharing", {{"name", name}}));
                }
            },
            [&](ScreenEvent::PeerShareStopped& e) {
                // Called for the own share too, so that its noted name is also removed.
                const std::string name = stopped_sharer_name(app, e.id);
                log.info("📺 {} stopped sharing", name);
                if (!is_own(app, e.id)) {
                    append_chat_line(app, i18n::tr("chat-peer-stopped-sharing", {{"name", name}}));
                }
                close_viewer(app, e.id);
            },
        },
        event.payload);
}

}  // namespace desktop
