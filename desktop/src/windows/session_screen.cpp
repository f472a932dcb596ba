/*
 * Fills the main window's session group with the sidebar and the chat area and keeps App's session
 * state in step with them. build_main_ui makes the widgets first, then fills app.users, starts the
 * voice worker with its peers, and last writes the greeting and the user list. reset_session_ui
 * clears that state and sends the stop commands but leaves the sidebar and chat in place; the next
 * build_main_ui replaces them. The list is drawn from app.users and app.own_id, so both are set
 * before rebuild_user_list runs.
 */
#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Double_Window.H>

#include "desktop/main_window.hpp"
#include "desktop/session_screen.hpp"
#include "desktop/share_events.hpp"
#include "desktop/ui_message.hpp"
#include "i18n/i18n.hpp"
#include "ui/widgets/flex.hpp"
#include "ui/widgets/palette.hpp"

namespace desktop {
namespace {

namespace palette = ui::widgets::palette;

// Gets no App through its argument, so it goes through a UI message instead of acting on the
// session itself.
void post_stop_voice_if_idle(void*) {
    post_ui_message(UiMessage::StopVoiceIfIdle{});
}

// Stored settings are found by name, not by id: two users of the same name start with the same
// volume and mute, and a name without an entry keeps the defaults of UserEntry.
UserEntry entry_for(const App& app, const std::string& name) {
    UserEntry entry{name};
    if (const auto stored = app.settings.peer_settings.find(name);
        stored != app.settings.peer_settings.end()) {
        entry.volume = stored->second.volume;
        entry.locally_muted = stored->second.is_muted;
    }
    return entry;
}

// The session row: the sidebar at its fixed width and, beside it, the chat area.
void build_session_row(App& app) {
    Fl_Group& session = *app.session_group;
    // clear() below deletes the old widgets, the error line among them, so its raw pointer is set
    // to null and the sidebar and chat are let go first.
    app.sidebar.reset();
    app.chat.reset();
    app.session_error_line = nullptr;
    session.clear();
    // begin() makes this group the parent of every widget created next; the caller's group is put
    // back at the end, or later widgets would land in here.
    Fl_Group* previous = Fl_Group::current();
    session.begin();
    auto* row = new ui::widgets::Flex(ui::widgets::Flex::Direction::Row, session.x(), session.y(),
                                      session.w(), session.h());
    row->box(FL_FLAT_BOX);
    row->color(palette::WINDOW_BG);
    app.sidebar = std::make_unique<Sidebar>();
    // The chat area takes the rest of the row, under the error line.
    auto* chat_side = new ui::widgets::Flex(ui::widgets::Flex::Direction::Column);
    app.session_error_line = new Fl_Box(0, 0, 0, 0);
    app.session_error_line->labelsize(12);
    app.session_error_line->labelcolor(palette::DANGER_RED);
    app.session_error_line->align(FL_ALIGN_CENTER | FL_ALIGN_INSIDE | FL_ALIGN_CLIP);
    chat_side->fixed(app.session_error_line, 24);
    app.session_error_line->hide();
    app.chat = chat::build_chat_area();
    chat_side->end();
    row->end();
    session.end();
    session.resizable(row);
    Fl_Group::current(previous);
    // The sidebar is new and knows nothing of the mute state, which lives in App and outlasts the
    // widgets.
    app.sidebar->set_muted(app.muted);
}

}  // namespace

void build_main_ui(App& app, std::uint64_t own_id,
                   const std::map<std::uint64_t, std::string>& users,
                   const std::string& server_name, const std::string& greeting) {
    ensure_main_window(app);
    build_session_row(app);
    if (app.content_group) {
        app.content_group->value(app.session_group);
    }
    app.main_window->show();
    app.main_window->redraw();
    app.hidden_to_tray = false;
    // In place of an off-screen keep-alive window, which a window manager would pull onto
    // the screen, the main loop counts a window hidden to the tray as shown.
    replace_tray_icon(app);

    app.own_id = own_id;
    // Adds to the map without emptying it; reset_session_ui is what clears the users of the
    // session before.
    for (const auto& [id, name] : users) {
        app.users[id] = entry_for(app, name);
    }
    // The order counts: Start goes out before any peer, and each peer is added before its volume
    // and mute are set.
    app.send_voice(client::VoiceCommand::Start{app.settings, own_id});
    app.send_voice(client::VoiceCommand::PlaySound{audio::Sound::UserJoined});
    for (const auto& [id, entry] : app.users) {
        app.send_voice(client::VoiceCommand::AddPeer{id});
        app.send_voice(client::VoiceCommand::SetPeerAudio{id, entry.volume, entry.locally_muted});
    }
    if (app.chat) {
        app.chat->view->relayout();
    }
    append_chat_line(app, server_name + ": " + greeting);
    rebuild_user_list(app);
}

void reset_session_ui(App& app) {
    app.connected = false;
    app.mic_test = false;
    app.mic_test_shared->store(false);
    app.send_voice(client::VoiceCommand::PlaySound{audio::Sound::UserLeft});
    // The voice worker plays the leave sound queued just above, so the request to stop it waits
    // 0.9 seconds instead of cutting the sound off.
    Fl::add_timeout(0.9, post_stop_voice_if_idle);
    if (app.stream_stats.sharing->load()) {
        app.send_screen(client::ScreenCommand::StopShare{});
    }
    app.sharing_peers.clear();
    app.stopped_sharer_names.clear();
    close_all_viewers(app);
    if (app.sidebar) {
        // The reset comes before the status, so that the disconnected texts are what stays on
        // screen.
        app.sidebar->reset();
        show_disconnected_status(app);
    }
    app.users.clear();
    app.own_id.reset();
    app.muted = false;
    app.deafened = false;
}

void show_disconnected_status(App& app) {
    if (!app.sidebar) {
        return;
    }
    app.sidebar->set_status("● " + i18n::tr("status-disconnected"), palette::DANGER_RED);
    app.sidebar->set_latency(i18n::tr(
        "latency-line", {{"audio", "--"}, {"network", "--"}, {"up", "--"}, {"down", "--"}}));
}

void rebuild_user_list(App& app) {
    if (app.sidebar) {
        app.sidebar->rebuild_user_list(app.users, app.own_id);
    }
}

// The sidebar holds its own copy of the ids of the sharing peers, so a change to app.sharing_peers
// does not show until this has copied it over.
void sync_sharing_peers(App& app) {
    if (!app.sidebar) {
        return;
    }
    app.sidebar->sharing.clear();
    for (const auto& entry : app.sharing_peers) {
        app.sidebar->sharing.insert(entry.first);
    }
    rebuild_user_list(app);
}

}  // namespace desktop
