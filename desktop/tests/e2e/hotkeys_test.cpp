// The global hotkeys of the real program under real X grabs: keys sent through XTest to the
// client's X server act while connected (the peer sees the new state), whatever the lock
// keys, once per held key, and a combination recorded in the settings window works at once.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "support/tavrune_driver.hpp"

// Xlib last: its macros clash with names in the project headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using namespace std::chrono_literals;
using e2e::TavruneClient;
using Json = nlohmann::json;

constexpr const char* ACTIVE = "#0e5082";

std::optional<Json> widget_labelled(TavruneClient& client, std::string_view label) {
    const auto dump = client.wait_until(
        [&](const Json& d) { return TavruneClient::find_widget(d, label).has_value(); }, 10s);
    if (!dump) {
        return std::nullopt;
    }
    return TavruneClient::find_widget(*dump, label);
}

// The sidebar icon shown for `name` in the client's user list ("" for none), once it is `icon`.
bool shows_icon(TavruneClient& client, std::string_view name, std::string_view icon) {
    return client
        .wait_until(
            [&](const Json& dump) {
                for (const auto& window : dump["windows"]) {
                    for (const auto& widget : window["widgets"]) {
                        const auto row = widget.find("sidebar_row");
                        if (row != widget.end() && (*row)["name"] == name) {
                            const Json& shown = (*row)["icon"];
                            return shown.is_null() ? icon.empty() : shown == icon;
                        }
                    }
                }
                return false;
            },
            10s)
        .has_value();
}

// A key held down past the server's auto-repeat delay (660 ms by default), so that it repeats.
void hold_key(TavruneClient& client, KeySym key) {
    Display* display = client.x_display();
    const KeyCode code = XKeysymToKeycode(display, key);
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XSync(display, False);
    std::this_thread::sleep_for(1200ms);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    XSync(display, False);
}

// Toggles deafen with F8 and waits for it: every key sent before has been handled then.
void settle_with_deafen(TavruneClient& client, bool now_deafened) {
    client.key_combo("F8");
    ASSERT_TRUE(widget_labelled(client, now_deafened ? "Undeafen" : "Deafen"));
}

class HotkeysTest : public ::testing::Test {
  protected:
    e2e::Dovrel relay;
    ui::testing::XServer xa;
    ui::testing::XServer xb;
};

TEST_F(HotkeysTest, F7TogglesMuteOnlyWhileConnectedWithLockKeysAndOncePerHeldKey) {
    TavruneClient alice(
        xa, e2e::ClientOptions().with_settings(e2e::basic_settings("alice", relay.address())));
    TavruneClient bob(
        xb, e2e::ClientOptions().with_settings(e2e::basic_settings("bob", relay.address())));
    ASSERT_TRUE(alice.wait_for_connect_screen());
    ASSERT_TRUE(alice.wait_for_log("Registered global hotkey: F7 → Toggle Mute"))
        << alice.log_text();

    // Not connected: the key does nothing, and nothing is kept for later.
    alice.key_combo("F7");
    ASSERT_TRUE(alice.connect("alice"));
    ASSERT_TRUE(bob.connect("bob"));
    ASSERT_TRUE(relay.wait_for_log("bob (", 20s)) << relay.log();
    ASSERT_TRUE(widget_labelled(alice, "Mute"));
    settle_with_deafen(alice, true);
    EXPECT_TRUE(widget_labelled(alice, "Mute"));
    settle_with_deafen(alice, false);
    ASSERT_TRUE(shows_icon(bob, "alice", ""));

    struct Step {
        const char* what;
        const char* lock;  // toggled before and after the press; none for a plain press
        const char* shown;
        const char* icon;
    };
    const Step steps[] = {
        {"plain", nullptr, "Unmute", "muted"},
        {"Caps Lock on", "Caps_Lock", "Mute", ""},
        {"Num Lock on", "Num_Lock", "Unmute", "muted"},
        {"Caps and Num Lock on", "Caps_Lock+Num_Lock", "Mute", ""},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.lock) {
            for (std::string_view lock : {"Caps_Lock", "Num_Lock"}) {
                if (std::string_view(step.lock).find(lock) != std::string_view::npos) {
                    alice.key_combo(lock);
                }
            }
        }
        alice.key_combo("F7");
        const auto button = widget_labelled(alice, step.shown);
        ASSERT_TRUE(button) << alice.last_dump().dump(1);
        EXPECT_EQ(button->value("color", "") == ACTIVE, !std::string(step.icon).empty())
            << "the mute button's colour";
        EXPECT_TRUE(shows_icon(bob, "alice", step.icon));
        if (step.lock) {
            for (std::string_view lock : {"Caps_Lock", "Num_Lock"}) {
                if (std::string_view(step.lock).find(lock) != std::string_view::npos) {
                    alice.key_combo(lock);
                }
            }
        }
    }

    // A held key toggles once (the press counts are checked in-process).
    hold_key(alice, XK_F7);
    settle_with_deafen(alice, true);
    EXPECT_TRUE(widget_labelled(alice, "Unmute"));
    EXPECT_TRUE(shows_icon(bob, "alice", "deafened"));
    alice.screenshot("muted-by-hotkey");
}

TEST_F(HotkeysTest, ACombinationAnotherClientHoldsFailsAndTheOthersStillRegister) {
    Display* other = XOpenDisplay(xa.display().c_str());
    ASSERT_NE(other, nullptr);
    const KeyCode f7 = XKeysymToKeycode(other, XK_F7);
    XGrabKey(other, f7, 0, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
    XSync(other, False);

    TavruneClient alice(
        xa, e2e::ClientOptions().with_settings(e2e::basic_settings("alice", relay.address())));
    EXPECT_TRUE(alice.wait_for_log("Failed to register hotkey 'F7' for Toggle Mute: "))
        << alice.log_text();
    EXPECT_TRUE(alice.wait_for_log("Registered global hotkey: F8 → Toggle Deafen"));
    EXPECT_TRUE(alice.wait_for_log("Registered global hotkey: F9 → Toggle Screen Share"));
    EXPECT_EQ(alice.log_text().find("Registered global hotkey: F7"), std::string::npos);
    XCloseDisplay(other);
}

TEST_F(HotkeysTest, ARecordedCombinationWorksAtOnceAndIsSavedOnSaveAndClose) {
    TavruneClient alice(
        xa, e2e::ClientOptions().with_settings(e2e::basic_settings("alice", relay.address())));
    ASSERT_TRUE(alice.connect("alice"));
    ASSERT_TRUE(widget_labelled(alice, "Mute"));

    ASSERT_TRUE(alice.click_label("Settings"));
    ASSERT_TRUE(alice.wait_until_painted("Settings"));
    // Centred on the default main window of a 1280 x 1024 screen.
    const auto window = TavruneClient::find_window(alice.dump(), "Settings");
    ASSERT_TRUE(window);
    EXPECT_EQ((*window)["x"], 290);
    EXPECT_EQ((*window)["y"], 197);
    EXPECT_EQ((*window)["w"], 700);
    EXPECT_EQ((*window)["h"], 630);
    ASSERT_TRUE(alice.click_label("Keyboard"));
    ASSERT_TRUE(alice.click_label("Record"));
    ASSERT_TRUE(widget_labelled(alice, "Press a key combo..."));
    alice.key_combo("ctrl+shift+m");
    ASSERT_TRUE(widget_labelled(alice, "Ctrl+Shift+KeyM")) << alice.last_dump().dump(1);
    EXPECT_TRUE(alice.wait_for_log("Registered global hotkey: Ctrl+Shift+KeyM → Toggle Mute"));
    alice.screenshot("recorded");

    // A hotkey before any save, and F7 no longer is one.
    alice.key_combo("ctrl+shift+m");
    EXPECT_TRUE(widget_labelled(alice, "Unmute"));
    EXPECT_EQ(alice.settings_text().value_or("").find("Ctrl+Shift+KeyM"), std::string::npos);

    ASSERT_TRUE(alice.click_label("Save and close"));
    alice.key_combo("F7");
    settle_with_deafen(alice, true);
    EXPECT_TRUE(widget_labelled(alice, "Unmute"));
    const auto saved = Json::parse(alice.settings_text().value_or("{}"), nullptr, false);
    ASSERT_TRUE(saved.contains("keybinds")) << alice.settings_text().value_or("");
    bool mute_bind = false;
    for (const auto& entry : saved["keybinds"]) {
        mute_bind = mute_bind || (entry.value("action", "") == "toggle_mute" &&
                                  entry.value("bind", "") == "Ctrl+Shift+KeyM");
    }
    EXPECT_TRUE(mute_bind) << saved.dump(1);
}

}  // namespace
