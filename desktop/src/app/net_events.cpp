/*
 * Applies the events of the network and voice workers to the App. Each handler visits the event's
 * payload and picks one lambda by the alternative's type; that lambda updates the user map, chat,
 * sidebar or viewers, and sends voice or screen commands where a worker has to follow. run_pass
 * drains the channels and calls both handlers, network events first. User entries are keyed by id
 * and are the state the user list is rebuilt from.
 */
#include <spdlog/fmt/fmt.h>

#include "desktop/loop.hpp"
#include "desktop/main_window.hpp"
#include "desktop/session_screen.hpp"
#include "desktop/share_events.hpp"
#include "i18n/i18n.hpp"
#include "log.hpp"
#include "protocol/messages.hpp"

namespace desktop {
namespace {

// Joins the lambdas into one object whose call operators form a single overload set, so std::visit
// takes the lambda whose parameter matches the alternative.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
// Lets Overloaded{...} deduce its base types from the lambdas, whose types cannot be written out.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

// The generic lambda at the end takes every alternative without a lambda of its own, because an
// exact non-template match wins over it. A new event type therefore compiles without a handler and
// is silently dropped here.
void handle_net_event(App& app, client::NetEvent event) {
    using client::NetEvent;
    using client::VoiceCommand;
    std::visit(
        Overloaded{
            [&](NetEvent::Connected&) {
                app.connected = true;
                clear_error_banner(app);
            },
            [&](NetEvent::Disconnected& e) {
                // A disconnect without an earlier Connected, such as a failed attempt, leaves the
                // screen as it is and only shows the banner. Otherwise the notice goes into the
                // chat before the session UI is reset.
                if (app.connected) {
                    if (app.chat) {
                        chat::add_disconnect_notice(*app.chat, e.reason);
                    }
                    reset_session_ui(app);
                    show_connect_screen(app);
                }
                show_error_banner(app, e.reason);
            },
            [&](NetEvent::Welcome& e) {
                build_main_ui(app, e.own_id, e.users, e.server_name, e.greeting);
            },
            [&](NetEvent::UserJoined& e) {
                UserEntry entry{e.name};
                // Stored volume and mute are looked up by name, not by id, so they survive a new
                // id in the next session. Without a stored entry the defaults of UserEntry stay.
                if (const auto stored = app.settings.peer_settings.find(e.name);
                    stored != app.settings.peer_settings.end()) {
                    entry.volume = stored->second.volume;
                    entry.locally_muted = stored->second.is_muted;
                }
                // The peer is announced to the voice worker before its volume and mute, which
                // refer to it by id.
                app.send_voice(VoiceCommand::AddPeer{e.id});
                app.send_voice(VoiceCommand::SetPeerAudio{e.id, entry.volume, entry.locally_muted});
                // Moved only after the volume and mute were read for the command above. A repeated
                // join with the same id replaces the entry.
                app.users[e.id] = std::move(entry);
                append_chat_line(app, i18n::tr("chat-user-joined", {{"name", e.name}}));
                app.send_voice(VoiceCommand::PlaySound{audio::Sound::UserJoined});
                rebuild_user_list(app);
            },
            [&](NetEvent::UserLeft& e) {
                app.send_voice(VoiceCommand::RemovePeer{e.id});
                app.users.erase(e.id);
                app.sharing_peers.erase(e.id);
                sync_sharing_peers(app);
                // Does nothing if this user was not being watched. No Unsubscribe is sent, unlike
                // in stop_watching.
                close_viewer(app, e.id);
                append_chat_line(app, i18n::tr("chat-user-left", {{"name", e.name}}));
                app.send_voice(VoiceCommand::PlaySound{audio::Sound::UserLeft});
                rebuild_user_list(app);
            },
            // Shown only by the chat view; before the welcome they are dropped.
            [&](NetEvent::ChatMessage& e) {
                if (app.chat) {
                    app.chat->view->add_message_row(e.sender_name, e.text);
                }
            },
            [&](NetEvent::ChatImage& e) {
                if (app.chat) {
                    app.chat->view->add_image_row(e.sender_name, e.png);
                }
            },
            [&](NetEvent::PeerSpeaking& e) {
                // find rather than operator[], so an event for a user who has already left does
                // not create an empty entry.
                if (auto user = app.users.find(e.id); user != app.users.end()) {
                    user->second.speaking = e.speaking;
                }
                rebuild_user_list(app);
            },
            [&](NetEvent::PeerVoiceState& e) {
                if (auto user = app.users.find(e.id); user != app.users.end()) {
                    user->second.muted = e.muted;
                    user->second.deafened = e.deafened;
                }
                rebuild_user_list(app);
            },
            [&](NetEvent::Stats& e) {
                // Stats that arrive while there is no sidebar are dropped. The buffer depth does
                // not come with the event but from the shared meter, read at this moment.
                if (app.sidebar) {
                    const StatusLines lines =
                        status_lines(e.stats, app.meters.buffer_depth_ms->load());
                    app.sidebar->set_status(lines.status, lines.status_colour);
                    app.sidebar->set_latency(lines.latency);
                }
            },
            [&](NetEvent::PeerShareStarted& e) {
                // A second start from the same peer overwrites the size instead of adding an
                // entry.
                app.sharing_peers[e.id] = {e.width, e.height};
                sync_sharing_peers(app);
            },
            [&](NetEvent::PeerShareStopped& e) {
                // Keeps the name for the screen worker's own PeerShareStopped, which is handled
                // later; by then UserLeft may have erased the user and the name could no longer be
                // looked up.
                app.stopped_sharer_names[e.id] = display_name(app, e.id);
                app.sharing_peers.erase(e.id);
                sync_sharing_peers(app);
            },
            [&](NetEvent::ShareDenied& e) {
                // The flag is set if the local share is already running when the refusal comes, so
                // it has to be stopped as well.
                if (app.stream_stats.sharing->load()) {
                    app.send_screen(client::ScreenCommand::StopShare{});
                }
                show_error_banner(app, fmt::format("Screen share denied: {}",
                                                   protocol::deny_reason_text(e.reason)));
            },
            [&](NetEvent::SubscribeDenied& e) {
                // watch_stream opens the window before the server has answered, so a refusal has
                // to take it away again.
                close_viewer(app, e.sharer);
                append_chat_line(app, fmt::format("Can't watch {}: {}", display_name(app, e.sharer),
                                                  protocol::deny_reason_text(e.reason)));
            },
            [&](auto&) {
                // Media and feedback go from the network thread to the other workers.
            },
        },
        event.payload);
}

// There is no catch-all lambda here, so a new alternative in VoiceEvent fails to compile until it
// is handled.
void handle_voice_event(App& app, client::VoiceEvent event) {
    using client::VoiceEvent;
    std::visit(Overloaded{
                   [&](VoiceEvent::Ready&) { log::app().info("Voice engine ready"); },
                   [&](VoiceEvent::Speaking& e) {
                       // This event carries no id: it is about the own user, whose id is unknown
                       // until it has been set for the session.
                       if (app.own_id) {
                           if (auto user = app.users.find(*app.own_id); user != app.users.end()) {
                               user->second.speaking = e.speaking;
                           }
                       }
                       rebuild_user_list(app);
                   },
                   [&](VoiceEvent::Error& e) { show_error_banner(app, e.text); },
                   [&](VoiceEvent::Recovered& e) {
                       const bool started = e.how == VoiceEvent::Recovered::How::EngineStarted;
                       append_chat_line(app, started ? i18n::tr("chat-voice-started")
                                                     : i18n::tr("chat-voice-reopened"));
                   },
               },
               event.payload);
}

}  // namespace desktop
