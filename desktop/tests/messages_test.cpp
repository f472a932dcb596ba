/*
 * Feeds UI messages into handle_ui_message on the test's own thread and checks the effects
 * afterwards. These show up in three places: the fields of app_, the settings file on disk, and
 * the commands queued for the network, voice and screen workers. Reading the commands through
 * doubles_ also empties the queue, so a later read sees only what was sent since. The banner test
 * swaps in its own timer, and the last test calls reset_session_ui directly instead of sending a
 * message.
 */
#include <FL/Fl_Box.H>
#include <FL/Fl_Group.H>

#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "app_fixture.hpp"
#include "client/config/settings_file.hpp"
#include "desktop/loop.hpp"
#include "desktop/main_window.hpp"

namespace desktop {
namespace {

using client::NetCommand;
using client::ScreenCommand;
using client::VoiceCommand;
using testing::as;

class MessagesTest : public testing::AppTest {};

// The address goes into the settings as written here; connects_to is the text of the parsed
// address, so blanks around it are gone.
struct AddressCase {
    const char* address;
    std::optional<std::string> connects_to;  // none: refused
};

TEST_F(MessagesTest, ConnectTakesOnlyLiteralSocketAddressesAndSavesFirst) {
    const AddressCase cases[] = {
        {" 127.0.0.1:5000 ", "127.0.0.1:5000"},
        {"[::1]:5000", "[::1]:5000"},
        {"localhost:5000", std::nullopt},
        {"127.0.0.1", std::nullopt},
        {"", std::nullopt},
    };
    // The message carries only the nickname and the password. The address is read from the
    // settings, which is why each case writes it there first.
    for (const AddressCase& c : cases) {
        SCOPED_TRACE(c.address);
        app_->settings.server.address = c.address;
        // A file left by the case before could satisfy the checks below even if this Connect saved
        // nothing.
        std::filesystem::remove(settings_file());
        handle_ui_message(*app_, UiMessage::Connect{" alice ", "  "});

        // Saved with the nickname as typed, before the address is looked at.
        const auto saved = client::config::parse_settings(settings_file());
        ASSERT_TRUE(saved.has_value());
        EXPECT_EQ(saved->user.nickname, " alice ");
        EXPECT_FALSE(saved->server.token_password.has_value()) << "a blanks-only password";

        const auto sent = doubles_.net_commands();
        // A refused address leaves the settings saved but queues nothing. A host name such as
        // localhost is refused, and so is an address without a port.
        if (!c.connects_to) {
            EXPECT_TRUE(sent.empty());
            continue;
        }
        ASSERT_EQ(sent.size(), 1U);
        const auto* connect = as<NetCommand::Connect>(sent[0]);
        ASSERT_NE(connect, nullptr);
        EXPECT_EQ(connect->nickname, " alice ");
        EXPECT_EQ(connect->server_addr.to_string(), *c.connects_to);
        EXPECT_EQ(connect->token_url, app_->settings.server.token_url);
        EXPECT_FALSE(connect->token_password.has_value());
    }
}

TEST_F(MessagesTest, ConnectTrimsThePasswordAndPassesItOn) {
    app_->settings.server.address = "127.0.0.1:5000";
    // Tabs and newlines are trimmed like spaces: "\t secret \n" is both kept and sent as "secret".
    // The nickname gets no such treatment.
    handle_ui_message(*app_, UiMessage::Connect{"bob", "\t secret \n"});
    EXPECT_EQ(app_->settings.server.token_password, "secret");
    const auto sent = doubles_.net_commands();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(as<NetCommand::Connect>(sent[0])->token_password, "secret");
}

TEST_F(MessagesTest, MuteAndDeafenAreIndependentFlags) {
    handle_ui_message(*app_, UiMessage::ToggleMute{});
    handle_ui_message(*app_, UiMessage::ToggleDeafen{});
    handle_ui_message(*app_, UiMessage::ToggleDeafen{});

    // Each toggle sends the network both flags, not just the changed one: mute gives {true,
    // false}, deafen {true, true}, and the second deafen goes back to {true, false} with the mute
    // intact.
    std::vector<std::pair<bool, bool>> states;
    for (const auto& command : doubles_.net_commands()) {
        const auto* state = as<NetCommand::SetVoiceState>(command);
        ASSERT_NE(state, nullptr);
        states.emplace_back(state->muted, state->deafened);
    }
    const std::vector<std::pair<bool, bool>> expected = {
        {true, false}, {true, true}, {true, false}};
    EXPECT_EQ(states, expected);
    // The voice worker, by contrast, gets just the flag that changed, one command per toggle.
    const auto voice = doubles_.voice_commands();
    ASSERT_EQ(voice.size(), 3U);
    EXPECT_TRUE(as<VoiceCommand::SetMuted>(voice[0])->muted);
    EXPECT_TRUE(as<VoiceCommand::SetDeafened>(voice[1])->deafened);
    EXPECT_FALSE(as<VoiceCommand::SetDeafened>(voice[2])->deafened);
    EXPECT_TRUE(app_->muted);
}

TEST_F(MessagesTest, PerUserAudioIsKeptByNameAndOnlyForConnectedUsers) {
    // Id 7 is connected under this name and 99 below is not, which decides whether anything is
    // stored.
    app_->users[7] = UserEntry{"carol"};

    handle_ui_message(*app_, UiMessage::SetUserVolume{0.5F, 7, "carol"});
    handle_ui_message(*app_, UiMessage::SetUserMuted{true, 7, "carol"});
    handle_ui_message(*app_, UiMessage::SetUserVolume{1.7F, 99, "nobody"});

    const auto& stored = app_->settings.peer_settings;
    ASSERT_EQ(stored.count("carol"), 1U);
    EXPECT_EQ(stored.at("carol"), (client::config::PeerAudioSettings{0.5F, true}));
    EXPECT_EQ(stored.count("nobody"), 0U);
    // The changes are on disk already, with no separate save message.
    EXPECT_EQ(client::config::parse_settings(settings_file())->peer_settings, stored);

    const auto voice = doubles_.voice_commands();
    ASSERT_EQ(voice.size(), 3U);
    // For the unknown id 99 the requested 1.7 is dropped: a command still goes out, but with the
    // defaults, 1.0 and unmuted.
    const auto* unknown = as<VoiceCommand::SetPeerAudio>(voice[2]);
    EXPECT_EQ(unknown->peer, 99U);
    EXPECT_EQ(unknown->volume, 1.0F);
    EXPECT_FALSE(unknown->muted);
    // Volume and mute travel together, so the mute message repeats the 0.5 set by the message
    // before it.
    const auto* muted = as<VoiceCommand::SetPeerAudio>(voice[1]);
    EXPECT_EQ(muted->volume, 0.5F);
    EXPECT_TRUE(muted->muted);

    // A reset removes the stored entry rather than writing defaults into it, and puts the live
    // user entry back to 1.0 and unmuted.
    handle_ui_message(*app_, UiMessage::ResetUserAudio{7, "carol"});
    EXPECT_EQ(app_->settings.peer_settings.count("carol"), 0U);
    EXPECT_EQ(app_->users[7].volume, 1.0F);
    EXPECT_FALSE(app_->users[7].locally_muted);
}

TEST_F(MessagesTest, StopWatchingWithoutAViewerStillUnsubscribes) {
    handle_ui_message(*app_, UiMessage::StopWatching{42});
    const auto sent = doubles_.net_commands();
    // With no viewer for 42 there is nothing to close on this side, yet the network still has to
    // be told.
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(as<NetCommand::Unsubscribe>(sent[0])->sharer, 42U);
}

TEST_F(MessagesTest, StopVoiceIfIdleStopsOnlyWhileIdle) {
    handle_ui_message(*app_, UiMessage::StopVoiceIfIdle{});
    auto voice = doubles_.voice_commands();
    ASSERT_EQ(voice.size(), 1U);
    EXPECT_NE(as<VoiceCommand::Stop>(voice[0]), nullptr);

    // A new session came up before the timer fired.
    app_->connected = true;
    handle_ui_message(*app_, UiMessage::StopVoiceIfIdle{});
    // Cleared again so that the microphone test alone has to hold back the Stop; either flag is
    // enough to count as busy.
    app_->connected = false;
    app_->mic_test = true;
    handle_ui_message(*app_, UiMessage::StopVoiceIfIdle{});
    EXPECT_TRUE(doubles_.voice_commands().empty());
}

// Each text's timer clears only that text, however the texts and their timers interleave.
TEST_F(MessagesTest, AnErrorTextIsClearedOnlyByItsOwnTimer) {
    struct Case {
        const char* name;
        std::vector<const char*> texts;  // shown in this order, each arming a timer
        std::vector<std::size_t> fired;  // the timers that end, in this order
        std::string left;                // what the banner shows afterwards
    };
    // The repeated "same" shows that the timer counts, not the text: timer 0 must leave the second
    // "same" up, which a comparison of texts would clear. With {0, 1} the first timer changes
    // nothing and the second empties the banner.
    const Case cases[] = {
        {"an older timer leaves a newer text", {"first", "second"}, {0}, "second"},
        {"the same text again keeps its 5 s", {"same", "same"}, {0}, "same"},
        {"the newest timer clears", {"first", "second"}, {0, 1}, ""},
        {"a lone text goes with its timer", {"only"}, {0}, ""},
    };
    // FLTK adds a new widget to the current group; with none set, the banner on the stack has no
    // parent.
    Fl_Group::current(nullptr);
    Fl_Box banner(0, 0, 100, 20);
    app_->error_banner = &banner;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::function<void()>> armed;
        // Collects the timer bodies instead of waiting, so a case can end them in whatever order
        // it lists.
        app_->one_shot_timer = [&armed](double seconds, std::function<void()> body) {
            EXPECT_EQ(seconds, 5.0);
            armed.push_back(std::move(body));
        };
        for (const char* text : c.texts) {
            show_error_banner(*app_, text);
        }
        ASSERT_EQ(armed.size(), c.texts.size());
        for (const std::size_t timer : c.fired) {
            armed[timer]();
            // Whatever the timer body posted has to be handled before the banner is read.
            for (UiMessage& message : take_ui_messages()) {
                handle_ui_message(*app_, std::move(message));
            }
        }
        // label() may be null, which std::string can't be built from, so null counts as an empty
        // text.
        EXPECT_EQ(std::string(banner.label() ? banner.label() : ""), c.left);
    }
    // The fixture's App outlives this test body, so its pointer to the local box has to go before
    // the box does.
    app_->error_banner = nullptr;
}

TEST_F(MessagesTest, KeybindRecordedReplacesTheFirstEntryOrAppends) {
    using client::config::KeybindAction;
    app_->settings.keybinds = client::config::default_keybinds();
    const std::size_t before = app_->settings.keybinds.size();

    // Mute has an entry among the defaults and is changed in place, even to an empty bind.
    // Push-to-talk has none and is added at the end, hence one entry more than before.
    handle_ui_message(*app_, UiMessage::KeybindRecorded{KeybindAction::ToggleMute, ""});
    handle_ui_message(*app_, UiMessage::KeybindRecorded{KeybindAction::PushToTalk, "KeyV"});

    const auto& binds = app_->settings.keybinds;
    ASSERT_EQ(binds.size(), before + 1);
    const auto mute = std::find_if(binds.begin(), binds.end(), [](const auto& entry) {
        return entry.action == KeybindAction::ToggleMute;
    });
    ASSERT_NE(mute, binds.end()) << "an empty bind keeps the entry";
    EXPECT_EQ(mute->bind, "");
    EXPECT_EQ(binds.back(), (client::config::KeybindEntry{KeybindAction::PushToTalk, "KeyV"}));
    EXPECT_FALSE(std::filesystem::exists(settings_file())) << "not saved here";
}

TEST_F(MessagesTest, ResetSettingsSavesThenSendsTheDefaultsInOrder) {
    // Moved off the defaults, the per-user audio included, so that equality with default_settings
    // shows the reset reaches them all.
    app_->settings.audio.gate_threshold = 0.3F;
    app_->settings.audio.input.device = "mic";
    app_->settings.peer_settings["dave"] = {0.2F, true};

    handle_ui_message(*app_, UiMessage::ResetSettings{});

    const auto defaults = client::config::default_settings();
    EXPECT_EQ(app_->settings, defaults);
    EXPECT_EQ(client::config::parse_settings(settings_file()), defaults);
    const auto voice = doubles_.voice_commands();
    // One command per audio setting, checked by position. The devices go out as nullopt, so the
    // "mic" chosen above no longer applies.
    ASSERT_EQ(voice.size(), 5U);
    EXPECT_EQ(as<VoiceCommand::SetGateThreshold>(voice[0])->threshold,
              defaults.audio.gate_threshold);
    EXPECT_EQ(as<VoiceCommand::SetInputGain>(voice[1])->gain, defaults.audio.input.gain);
    EXPECT_EQ(as<VoiceCommand::SetOutputVolume>(voice[2])->volume, defaults.audio.output.gain);
    EXPECT_EQ(as<VoiceCommand::SetInputDevice>(voice[3])->device, std::nullopt);
    EXPECT_EQ(as<VoiceCommand::SetOutputDevice>(voice[4])->device, std::nullopt);
}

TEST_F(MessagesTest, SettingsChangesWaitForASave) {
    // The address is trimmed as it is stored, but these four messages change memory only; the file
    // does not even exist after them.
    handle_ui_message(*app_, UiMessage::SetServerAddress{"  10.0.0.1:5000 \n"});
    handle_ui_message(*app_, UiMessage::SetTokenUrl{std::nullopt});
    handle_ui_message(*app_, UiMessage::SetGateThreshold{0.02F});
    handle_ui_message(*app_, UiMessage::SetInputDevice{"usb"});
    EXPECT_EQ(app_->settings.server.address, "10.0.0.1:5000");
    EXPECT_FALSE(app_->settings.server.token_url.has_value());
    EXPECT_FALSE(std::filesystem::exists(settings_file()));

    // As OpenSettings leaves it; the window itself needs a display (the x11 tests open it).
    app_->settings_open = true;
    // Closing the settings is what writes the file, and the earlier changes go out together with
    // it.
    handle_ui_message(*app_, UiMessage::SettingsClosed{});
    EXPECT_FALSE(app_->settings_open);
    const auto saved = client::config::parse_settings(settings_file());
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->server.address, "10.0.0.1:5000");
    EXPECT_EQ(saved->audio.input.device, "usb");
}

TEST_F(MessagesTest, ShareAndStreamMessagesReachTheScreenThread) {
    handle_ui_message(*app_, UiMessage::ToggleScreenShare{});  // not sharing, no main window
    handle_ui_message(*app_, UiMessage::StartShare{video::Quality::Q720p60, 1});
    // The toggle goes by this flag: once it is set, the next toggle is a stop.
    app_->stream_stats.sharing->store(true);
    handle_ui_message(*app_, UiMessage::ToggleScreenShare{});
    handle_ui_message(*app_, UiMessage::SetStreamVolume{5, 0.25F});
    handle_ui_message(*app_, UiMessage::SetStreamMuted{5, true});

    const auto sent = doubles_.screen_commands();
    // Five messages, four commands: the first toggle had nothing to stop and sent nothing.
    ASSERT_EQ(sent.size(), 4U);
    const auto* start = as<ScreenCommand::StartShare>(sent[0]);
    EXPECT_EQ(start->quality, video::Quality::Q720p60);
    EXPECT_EQ(start->monitor, 1U);
    EXPECT_NE(as<ScreenCommand::StopShare>(sent[1]), nullptr);
    EXPECT_EQ(as<ScreenCommand::SetStreamVolume>(sent[2])->volume, 0.25F);
    EXPECT_TRUE(as<ScreenCommand::SetStreamMuted>(sent[3])->muted);
}

TEST_F(MessagesTest, DisconnectEndsTheSessionState) {
    app_->connected = true;
    app_->muted = true;
    app_->own_id = 3;
    app_->users[3] = UserEntry{"me"};
    app_->sharing_peers[4] = {1920, 1080};
    // With a share running, the reset also has to end it on the screen side, which is the one
    // StopShare checked below.
    app_->stream_stats.sharing->store(true);

    reset_session_ui(*app_);
    EXPECT_FALSE(app_->connected);
    EXPECT_FALSE(app_->muted);
    EXPECT_FALSE(app_->own_id.has_value());
    EXPECT_TRUE(app_->users.empty());
    EXPECT_TRUE(app_->sharing_peers.empty());
    const auto screen = doubles_.screen_commands();
    ASSERT_EQ(screen.size(), 1U);
    EXPECT_NE(as<ScreenCommand::StopShare>(screen[0]), nullptr);
}

}  // namespace
}  // namespace desktop
