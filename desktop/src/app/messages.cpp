/*
 * Applies each UI message and hotkey action to the App. handle_ui_message picks the handler for
 * the message's type; the handler updates the settings or the session state, sends commands to the
 * network, voice or screen worker, and refreshes the widgets concerned. Widgets may be absent at
 * the time, so they are tested before use. Some handlers save the settings at once, while others
 * only change them in memory and rely on a later save, such as the one made when the settings
 * window closes.
 */
#include <FL/Fl.H>

#include <algorithm>

#include "client/config/settings_file.hpp"
#include "desktop/dialogs.hpp"
#include "desktop/loop.hpp"
#include "desktop/main_window.hpp"
#include "desktop/open_settings.hpp"
#include "desktop/session_screen.hpp"
#include "desktop/share_events.hpp"
#include "desktop/text.hpp"
#include "desktop/update_flow.hpp"
#include "i18n/i18n.hpp"
#include "transport/address.hpp"

namespace desktop {
namespace {

using client::NetCommand;
using client::ScreenCommand;
using client::VoiceCommand;

// Merges a set of lambdas into one callable, so that std::visit picks the one whose parameter
// matches the type held. A message type without a matching lambda does not compile.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

void save(const App& app) {
    client::config::save_settings(app.settings);
}

// Stores the login data and asks the network worker to connect. The nickname and password come
// with the message, while the address and token URL are read from the settings, where
// SetServerAddress and SetTokenUrl put them.
void connect(App& app, UiMessage::Connect& message) {
    app.settings.user.nickname = message.nickname;
    // A password of nothing but blanks is stored as nullopt, not as an empty string.
    const std::string_view password = trim(message.password);
    app.settings.server.token_password =
        password.empty() ? std::nullopt : std::optional<std::string>(password);
    // Saved before the address is checked, so what was typed is kept even when the connection is
    // refused below.
    save(app);
    // A literal socket address only: host names are neither resolved nor accepted.
    auto address = transport::Address::parse(trim(app.settings.server.address));
    if (!address) {
        show_error_banner(app, i18n::tr("error-invalid-address"));
        return;
    }
    app.send_net(NetCommand::Connect{message.nickname, app.settings.server.token_url,
                                     app.settings.server.token_password, *address});
}

void send_voice_state(App& app) {
    app.send_net(NetCommand::SetVoiceState{app.muted, app.deafened});
}

// Flips the flag first, as the voice command, the state sent to the server and the sidebar button
// are all taken from it. The button and the hotkey both end up here.
void toggle_mute(App& app) {
    app.muted = !app.muted;
    app.send_voice(VoiceCommand::SetMuted{app.muted});
    send_voice_state(app);
    if (app.sidebar) {
        app.sidebar->set_muted(app.muted);
    }
}

void toggle_deafen(App& app) {
    app.deafened = !app.deafened;
    app.send_voice(VoiceCommand::SetDeafened{app.deafened});
    send_voice_state(app);
    if (app.sidebar) {
        app.sidebar->set_deafened(app.deafened);
    }
}

// Sends a user's current volume and mute together, since one command carries both. Callers must
// update the user entry first. An id that is not in the list gets full volume, 1.0, and no mute.
void send_peer_audio(App& app, std::uint64_t id) {
    const auto user = app.users.find(id);
    const float volume = user != app.users.end() ? user->second.volume : 1.0F;
    const bool muted = user != app.users.end() && user->second.locally_muted;
    app.voice_latest.send_latest(VoiceCommand::SetPeerAudio{id, volume, muted}, id);
}

// The live state is found by id, but the remembered one is stored under the name, together with
// the volume the user already has. For example, muting someone at volume 0.5 stores {0.5, true}.
void set_user_muted(App& app, const UiMessage::SetUserMuted& message) {
    if (auto user = app.users.find(message.id); user != app.users.end()) {
        user->second.locally_muted = message.muted;
        app.settings.peer_settings[message.name] = {user->second.volume, message.muted};
    }
    send_peer_audio(app, message.id);
    save(app);
    rebuild_user_list(app);
}

void set_user_volume(App& app, const UiMessage::SetUserVolume& message) {
    if (auto user = app.users.find(message.id); user != app.users.end()) {
        user->second.volume = message.volume;
        // The mute state is written back unchanged, because the entry is replaced as a whole.
        app.settings.peer_settings[message.name] = {message.volume, user->second.locally_muted};
    }
    send_peer_audio(app, message.id);
    save(app);
    // The row shows the new percentage and tint at once.
    rebuild_user_list(app);
}

// Forgets the remembered entry even when the user is no longer in the list. The defaults, volume
// 1.0 and not muted, are then sent directly, without a lookup.
void reset_user_audio(App& app, const UiMessage::ResetUserAudio& message) {
    app.settings.peer_settings.erase(message.name);
    if (auto user = app.users.find(message.id); user != app.users.end()) {
        user->second.volume = 1.0F;
        user->second.locally_muted = false;
    }
    app.voice_latest.send_latest(VoiceCommand::SetPeerAudio{message.id, 1.0F, false}, message.id);
    save(app);
    rebuild_user_list(app);
}

// Replaces all settings with the defaults, saves them, and then brings the running parts into
// line: the voice worker, the hotkeys, the language and the open views.
void reset_settings(App& app) {
    app.settings = client::config::default_settings();
    save(app);
    const client::config::AudioSettings& audio = app.settings.audio;
    app.send_voice(VoiceCommand::SetGateThreshold{audio.gate_threshold});
    app.send_voice(VoiceCommand::SetInputGain{audio.input.gain});
    app.send_voice(VoiceCommand::SetOutputVolume{audio.output.gain});
    // nullopt selects the system default device.
    app.send_voice(VoiceCommand::SetInputDevice{std::nullopt});
    app.send_voice(VoiceCommand::SetOutputDevice{std::nullopt});
    if (app.hotkeys) {
        reregister_hotkeys(*app.hotkeys, app.settings);
    }
    // The language has to be loaded before the views below are rebuilt, or they would be filled
    // with texts in the old one.
    i18n::init(app.settings.language);
    rebuild_connect_view(app);
    update_device_warning(app);
    refresh_open_settings(app);
}

// Replaces the bind of an action that already has an entry and adds one otherwise, so recording a
// key again leaves no second entry. The change reaches the disk with a later save.
void keybind_recorded(App& app, UiMessage::KeybindRecorded& message) {
    auto& binds = app.settings.keybinds;
    const auto entry = std::find_if(binds.begin(), binds.end(), [&](const auto& bind) {
        return bind.action == message.action;
    });
    if (entry != binds.end()) {
        entry->bind = std::move(message.bind);
    } else {
        binds.push_back({message.action, std::move(message.bind)});
    }
    if (app.hotkeys) {
        reregister_hotkeys(*app.hotkeys, app.settings);
    }
}

void version_checked(App& app, UiMessage::VersionChecked& message) {
    // Without a newer version there is nothing to offer, so the update dialogs are closed.
    if (!message.newer) {
        close_update_dialogs(app);
        return;
    }
    if (app.splash_window) {
        // The dialog is created while the splash window still exists, because it is handed that
        // window; the assignment then replaces the splash.
        auto dialog = show_update_available(*message.newer, app.splash_window.get());
        app.splash_window = std::move(dialog);
    }
}

// The popup opens with the values in effect now, or with volume 1.0 and not muted for a user who
// is not in the list.
void open_user_popup(App& app, const UiMessage::OpenUserPopup& message) {
    const auto user = app.users.find(message.id);
    const float volume = user != app.users.end() ? user->second.volume : 1.0F;
    const bool muted = user != app.users.end() && user->second.locally_muted;
    if (app.sidebar) {
        app.sidebar->open_user_popup(message.id, message.name, volume, muted, message.x, message.y);
    }
}

void quit(App& app) {
    app.hidden_to_tray = false;
    quit_app();
}

// Hidden to the tray only while an icon is docked to bring the window back; otherwise the
// close request quits, or the user would be left with an invisible client sending voice.
void main_window_closed(App& app) {
    // All three conditions are needed: without a session there is nothing to keep running, and
    // without a docked icon there is no way back to the window. ShowMainWindow later clears the
    // flag set here.
    if (app.connected && app.main_window && tray_docked(app)) {
        app.main_window->hide();
        app.hidden_to_tray = true;
        return;
    }
    quit(app);
}

}  // namespace

// Runs the same functions as the buttons, so a hotkey and a click have the same effect.
void handle_hotkey_action(App& app, client::config::KeybindAction action) {
    using client::config::KeybindAction;
    switch (action) {
        case KeybindAction::ToggleMute:
            toggle_mute(app);
            break;
        case KeybindAction::ToggleDeafen:
            toggle_deafen(app);
            break;
        case KeybindAction::ToggleScreenShare:
            toggle_screen_share(app);
            break;
        // Push to talk changes nothing here. It is listed by name because the switch has no
        // default, which lets a compiler that checks enum switches point out an action left
        // unhandled.
        case KeybindAction::PushToTalk:
            break;
    }
}

// The message is taken by value and visited as an lvalue, so handlers get references into this
// copy and may move strings, images and lists out of it.
void handle_ui_message(App& app, UiMessage message) {
    using M = UiMessage;
    std::visit(Overloaded{
                   [&](M::Connect& m) { connect(app, m); },
                   [&](M::Disconnect&) {
                       app.send_net(NetCommand::Disconnect{});
                       // The notice goes into the chat before the session UI is reset.
                       if (app.chat) {
                           chat::add_disconnect_notice(*app.chat,
                                                       i18n::tr("disconnect-reason-user"));
                       }
                       reset_session_ui(app);
                       show_connect_screen(app);
                   },
                   [&](M::SetServerAddress& m) {
                       app.settings.server.address = trim(m.address);
                       if (app.connect_view) {
                           show_server_note(*app.connect_view, app.settings.server.address);
                       }
                   },
                   [&](M::SetTokenUrl& m) { app.settings.server.token_url = std::move(m.url); },
                   [&](M::SendChat& m) { app.send_net(NetCommand::SendChat{std::move(m.text)}); },
                   [&](M::SendImage& m) { app.send_net(NetCommand::SendImage{std::move(m.png)}); },
                   [&](M::ToggleMute&) { toggle_mute(app); },
                   [&](M::ToggleDeafen&) { toggle_deafen(app); },
                   [&](M::SetMicTest& m) { set_mic_test(app, m.on); },
                   [&](M::SetGateThreshold& m) {
                       // The setting changes in memory only; saving is left to SaveSettings or to
                       // the closing of the settings window.
                       app.settings.audio.gate_threshold = m.threshold;
                       app.voice_latest.send_latest(VoiceCommand::SetGateThreshold{m.threshold});
                   },
                   [&](M::SetInputGain& m) {
                       app.settings.audio.input.gain = m.gain;
                       app.voice_latest.send_latest(VoiceCommand::SetInputGain{m.gain});
                   },
                   [&](M::SetOutputVolume& m) {
                       app.settings.audio.output.gain = m.volume;
                       app.voice_latest.send_latest(VoiceCommand::SetOutputVolume{m.volume});
                   },
                   [&](M::SetUserMuted& m) { set_user_muted(app, m); },
                   [&](M::SetUserVolume& m) { set_user_volume(app, m); },
                   [&](M::ResetUserAudio& m) { reset_user_audio(app, m); },
                   [&](M::ToggleScreenShare&) { toggle_screen_share(app); },
                   [&](M::StartShare& m) {
                       app.send_screen(ScreenCommand::StartShare{m.monitor, m.quality});
                   },
                   [&](M::WatchStream& m) { watch_stream(app, m.id); },
                   [&](M::StopWatching& m) { stop_watching(app, m.id); },
                   [&](M::SetStreamVolume& m) {
                       const ScreenCommand::SetStreamVolume volume{m.id, m.volume};
                       // The stream id is passed along, as one volume is kept per stream rather
                       // than one for the whole worker.
                       app.screen_latest.send_latest(volume, m.id);
                   },
                   [&](M::SetStreamMuted& m) {
                       app.send_screen(ScreenCommand::SetStreamMuted{m.id, m.muted});
                   },
                   [&](M::OpenUserPopup& m) { open_user_popup(app, m); },
                   [&](M::OpenSettings&) {
                       // The flag keeps a second request from opening another window;
                       // SettingsClosed clears it.
                       if (!app.settings_open) {
                           app.settings_open = true;
                           open_settings(app);
                       }
                   },
                   [&](M::SaveSettings&) { save(app); },
                   [&](M::ResetSettings&) { reset_settings(app); },
                   [&](M::SettingsClosed&) {
                       app.settings_open = false;
                       // A test still running would otherwise go on after its window is gone.
                       // Outside a session this also stops the voice engine.
                       if (app.mic_test) {
                           set_mic_test(app, false);
                       }
                       save(app);
                   },
                   [&](M::SetInputDevice& m) {
                       // Copied into the settings first, because the next line moves the value out
                       // of the message.
                       app.settings.audio.input.device = m.device;
                       app.send_voice(VoiceCommand::SetInputDevice{std::move(m.device)});
                       update_device_warning(app);
                   },
                   [&](M::SetOutputDevice& m) {
                       app.settings.audio.output.device = m.device;
                       app.send_voice(VoiceCommand::SetOutputDevice{std::move(m.device)});
                       update_device_warning(app);
                   },
                   [&](M::DevicesPolled& m) {
                       apply_device_poll(app, std::move(m.inputs), std::move(m.outputs));
                   },
                   [&](M::VersionChecked& m) { version_checked(app, m); },
                   [&](M::SkipUpdate&) { decline_update(app); },
                   [&](M::DownloadUpdate& m) { start_update_download(app, m.version); },
                   [&](M::DownloadFinished& m) { show_download_finished(app, m.zip_path); },
                   [&](M::DownloadFailed& m) { show_download_failed(app, m.error); },
                   [&](M::DownloadCancelled&) { close_update_dialogs(app); },
                   [&](M::InstallUpdate& m) { install_downloaded_update(app, m.zip_path); },
                   [&](M::StreamStatsTick&) { stream_stats_tick(app); },
                   [&](M::ShowError& m) { show_error_banner(app, m.text); },
                   [&](M::ClearError& m) { clear_error_banner(app, m.shown); },
                   [&](M::KeybindRecorded& m) { keybind_recorded(app, m); },
                   [&](M::ShowMainWindow&) {
                       if (app.main_window) {
                           app.main_window->show();
                           app.hidden_to_tray = false;
                       }
                   },
                   [&](M::TrayQuit&) { quit(app); },
                   [&](M::SetLanguage& m) {
                       app.settings.language = m.locale;
                       // Loaded before the views are refreshed, so that they pick up the new
                       // texts.
                       i18n::init(m.locale);
                       rebuild_connect_view(app);
                       if (app.sidebar) {
                           app.sidebar->refresh_controls();
                       }
                   },
                   [&](M::MainWindowClosed&) { main_window_closed(app); },
                   [&](M::Quit&) { quit(app); },
                   [&](M::StopVoiceIfIdle&) {
                       // Checked when the message is handled, not when it was posted: a session or
                       // microphone test begun in the meantime keeps the voice engine running.
                       if (!app.connected && !app.mic_test) {
                           app.send_voice(VoiceCommand::Stop{});
                       }
                   },
               },
               message.payload);
}

}  // namespace desktop
