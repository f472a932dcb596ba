// The Keyboard panel in a window of its own, driven with real keys through XTest.

#include <gtest/gtest.h>

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Window.H>
#include <FL/x.H>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "desktop/ui_message.hpp"
#include "i18n/i18n.hpp"
#include "ui/settings/key_recorder.hpp"
#include "ui/settings/keybinds.hpp"
#include "ui/testing/input.hpp"
#include "ui/testing/pump.hpp"
#include "ui/widgets/palette.hpp"

namespace desktop::settings {
namespace {

using client::config::KeybindAction;
namespace palette = ui::widgets::palette;
using namespace std::chrono_literals;

// Presses a key that the test server's keymap lacks (the keypad comma) by lending it a
// keycode without symbols for the moment.
void press_borrowed_key(KeySym keysym) {
    int min = 0;
    int max = 0;
    XDisplayKeycodes(fl_display, &min, &max);
    int per = 0;
    // The mapping is one flat array with `per` keysyms for each keycode, starting at min. With min
    // 8 and per 7, the symbols of keycode 10 are at indexes 14 to 20.
    KeySym* map = XGetKeyboardMapping(fl_display, KeyCode(min), max - min + 1, &per);
    KeyCode spare = 0;
    // Searches from the highest keycode down and stops at the first one whose symbols are all
    // NoSymbol. Zero can stand for "none found" because X keycodes start at 8.
    for (int code = max; code >= min && spare == 0; --code) {
        bool empty = true;
        for (int i = 0; i < per; ++i) {
            empty = empty && map[(code - min) * per + i] == NoSymbol;
        }
        spare = empty ? KeyCode(code) : KeyCode(0);
    }
    XFree(map);
    // A failed ASSERT returns from this helper only; the calling test continues.
    ASSERT_NE(spare, 0);
    KeySym lent[1] = {keysym};
    XChangeKeyboardMapping(fl_display, spare, 1, lent, 1);
    // The new mapping has to reach the server, and its notification the event loop, before the key
    // is pressed. Otherwise the press could be looked up in the old keymap, where this keycode has
    // no symbol.
    XSync(fl_display, False);
    ui::testing::pump_until_idle();
    XTestFakeKeyEvent(fl_display, spare, True, CurrentTime);
    XTestFakeKeyEvent(fl_display, spare, False, CurrentTime);
    XSync(fl_display, False);
    ui::testing::pump_until_idle();
    // Taken back only after the press has been handled, since the keycode is translated when the
    // event is read. The keymap is shared by all clients of the server, so a lent key left behind
    // would show up in later tests.
    KeySym none[1] = {NoSymbol};
    XChangeKeyboardMapping(fl_display, spare, 1, none, 1);
    XSync(fl_display, False);
    ui::testing::pump_until_idle();
}

class KeybindsPanelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        i18n::init("en");
        // The message queue outlives a single test, so leftovers are thrown away before the panel
        // is built.
        take_ui_messages();
        client::config::Settings settings = client::config::default_settings();
        settings.keybinds[1].bind = "";  // deafen not bound
        // A new Fl_Window becomes the current group, so the input field created next lands in it
        // without an explicit add; end() closes the group again.
        window_ = std::make_unique<Fl_Window>(0, 0, 700, 630, "keys");
        // A text field holding the focus, as in the real window, so that Tab and the arrows
        // would move the focus if the recorder did not take them.
        input_ = new Fl_Input(10, 10, 120, 24);
        panel_ = build_keybinds_panel(*window_, settings, 150, 10);
        window_->end();
        panel_->show();
        window_->show();
        ui::testing::pump_until([&] { return window_->shown() && window_->visible(); });
        ui::testing::pump_until_idle();
        input_->take_focus();
        // Rows: the three record buttons in order, and the combination labels beside them.
        for (int i = 0; i < panel_->children(); ++i) {
            // Only a group with exactly three children counts as a bind row. The static casts rely
            // on its layout: child 1 is the combination's box and child 2 the record button. The
            // count of three below catches a panel whose layout has changed.
            auto* row = dynamic_cast<Fl_Group*>(panel_->child(i));
            if (row != nullptr && row->children() == 3) {
                combinations_.push_back(static_cast<Fl_Box*>(row->child(1)));
                records_.push_back(static_cast<Fl_Button*>(row->child(2)));
            }
        }
        ASSERT_EQ(records_.size(), 3U);
    }
    void TearDown() override {
        window_.reset();
        // The poll timer notices the window is gone and stops.
        ui::testing::pump_until_idle(200ms);
        // The armed action and the recorded, cancelled and cleared results are not part of the
        // window, so they survive its deletion. They are emptied by hand, or the next test would
        // start with them.
        disarm_recording();
        take_recorded();
        take_cancelled();
        take_cleared();
    }

    // The KeybindRecorded messages posted until one has come (or 2 s have passed).
    static std::vector<UiMessage::KeybindRecorded> recorded(bool expect_one = true) {
        std::vector<UiMessage::KeybindRecorded> found;
        // Each call empties the whole queue and keeps only the KeybindRecorded messages; other
        // kinds are dropped. Two recordings in one batch are both kept, so a caller that expects
        // exactly one notices the second.
        auto collect = [&] {
            for (UiMessage& m : take_ui_messages()) {
                if (auto* r = std::get_if<UiMessage::KeybindRecorded>(&m.payload)) {
                    found.push_back(*r);
                }
            }
            return !found.empty();
        };
        if (expect_one) {
            ui::testing::pump_until(collect, 2000ms);
        } else {
            // Several poll periods, to see that nothing comes.
            ui::testing::pump_until([] { return false; }, 300ms);
            collect();
        }
        return found;
    }

    std::string label(int row) const { return combinations_[row]->label(); }

    // Owns every widget of the test. The raw pointers below point into it and dangle once it is
    // reset.
    std::unique_ptr<Fl_Window> window_;
    Fl_Input* input_ = nullptr;
    ui::widgets::Flex* panel_ = nullptr;
    std::vector<Fl_Box*> combinations_;
    std::vector<Fl_Button*> records_;
};

TEST_F(KeybindsPanelTest, ShowsTheBindsOfTheSettings) {
    EXPECT_EQ(label(0), "F7");
    EXPECT_EQ(combinations_[0]->labelcolor(), palette::ACCENT_BLUE);
    EXPECT_EQ(label(1), "Not set");
    EXPECT_EQ(combinations_[1]->labelcolor(), palette::HINT_GREY);
    EXPECT_EQ(label(2), "F9");
    for (Fl_Button* record : records_) {
        EXPECT_STREQ(record->label(), "Record");
    }
}

TEST_F(KeybindsPanelTest, RecordingTurnsTheNextCombinationIntoABind) {
    struct Row {
        const char* keys;
        const char* bind;
    };
    // Modifiers come out as Ctrl, Alt, Shift, and keys are named by their position, not by the
    // character typed: 1 with Shift gives Digit1 rather than an exclamation mark. Tab, the arrows,
    // Return and space are here because a focused text field or the toolkit would otherwise use
    // them itself.
    const Row rows[] = {
        {"ctrl+shift+m", "Ctrl+Shift+KeyM"},
        {"alt+F5", "Alt+F5"},
        {"Tab", "Tab"},
        {"Left", "ArrowLeft"},
        {"shift+Down", "Shift+ArrowDown"},
        {"KP_Enter", "NumpadEnter"},
        {"Return", "Enter"},
        {"ctrl+alt+shift+1", "Ctrl+Alt+Shift+Digit1"},
        {"bracketleft", "BracketLeft"},
        {"space", "Space"},
        {"z", "KeyZ"},
    };
    // The same row is recorded again for every case, so each click must replace the bind of the
    // previous case with the prompt.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.keys);
        ui::testing::click(*records_[2]);
        ASSERT_EQ(armed_action(), KeybindAction::ToggleScreenShare);
        EXPECT_STREQ(records_[2]->label(), "...");
        EXPECT_EQ(records_[2]->color(), palette::ACTIVE);
        EXPECT_EQ(label(2), "Press a key combo...");
        EXPECT_EQ(combinations_[2]->labelcolor(), palette::WARNING_AMBER);

        ui::testing::key_combo(row.keys);
        // This has to come before the label checks: it runs the event loop, and the panel's poll
        // turns the caught key into the message and the new label during that time.
        const auto messages = recorded();
        ASSERT_EQ(messages.size(), 1U);
        EXPECT_EQ(messages[0].action, KeybindAction::ToggleScreenShare);
        EXPECT_EQ(messages[0].bind, row.bind);
        EXPECT_EQ(label(2), row.bind);
        EXPECT_EQ(combinations_[2]->labelcolor(), palette::ACCENT_BLUE);
        EXPECT_STREQ(records_[2]->label(), "Record");
        // One recording takes one combination; the next case has to arm the row again.
        EXPECT_FALSE(armed_action());
    }
}

TEST_F(KeybindsPanelTest, ModifiersAloneAndKeysWithoutANameKeepWaiting) {
    ui::testing::click(*records_[0]);
    // Caps_Lock is pressed twice so that the lock is off again for the keys that follow.
    for (const char* keys :
         {"ctrl", "shift", "alt", "KP_Separator", "Caps_Lock", "Caps_Lock", "Print", "super"}) {
        SCOPED_TRACE(keys);
        ui::testing::key_combo(keys);
        EXPECT_EQ(armed_action(), KeybindAction::ToggleMute);
    }
    EXPECT_TRUE(recorded(false).empty());
    // Nothing reached the focused field meanwhile.
    EXPECT_STREQ(input_->value(), "");
    // The same road delivers a named key, so the keypad comma did arrive above.
    press_borrowed_key(XK_F6);
    const auto messages = recorded();
    ASSERT_EQ(messages.size(), 1U);
    EXPECT_EQ(messages[0].bind, "F6");
}

TEST_F(KeybindsPanelTest, BackspaceClearsAndEscapeCancels) {
    ui::testing::click(*records_[0]);
    ui::testing::key_combo("BackSpace");
    auto messages = recorded();
    ASSERT_EQ(messages.size(), 1U);
    EXPECT_EQ(messages[0].action, KeybindAction::ToggleMute);
    // Clearing is reported through the same message as a recording, with an empty bind meaning
    // "not bound".
    EXPECT_EQ(messages[0].bind, "");
    EXPECT_EQ(label(0), "Not set");
    EXPECT_EQ(combinations_[0]->labelcolor(), palette::HINT_GREY);

    ui::testing::click(*records_[2]);
    ui::testing::key_combo("Escape");
    // Unlike clearing, cancelling posts no message, so the stored bind stays as it was.
    EXPECT_TRUE(recorded(false).empty());
    EXPECT_FALSE(armed_action());
    for (Fl_Button* record : records_) {
        EXPECT_STREQ(record->label(), "Record");
        EXPECT_EQ(record->color(), palette::BUTTON);
    }
    // The prompt stays until a recording, a clear or a new window sets the label again.
    EXPECT_EQ(label(2), "Press a key combo...");
}

TEST_F(KeybindsPanelTest, ArmingAnotherRowMovesTheRecordingAndPressingAgainDisarms) {
    ui::testing::click(*records_[0]);
    ui::testing::click(*records_[1]);
    // Only one action can be armed at a time: the second click takes the recording away from row
    // 0, whose button falls back to "Record".
    EXPECT_EQ(armed_action(), KeybindAction::ToggleDeafen);
    EXPECT_STREQ(records_[0]->label(), "Record");
    EXPECT_STREQ(records_[1]->label(), "...");
    EXPECT_STREQ(records_[2]->label(), "Record");

    ui::testing::click(*records_[1]);
    EXPECT_FALSE(armed_action());
    EXPECT_STREQ(records_[1]->label(), "Record");
    // With nothing armed, an ordinary key must pass by without becoming a bind.
    ui::testing::key_combo("F4");
    EXPECT_TRUE(recorded(false).empty());
}

TEST_F(KeybindsPanelTest, HidingTheWindowDisarmsAPendingRecording) {
    ui::testing::click(*records_[0]);
    window_->hide();
    // Hiding does not disarm at once; the panel's poll notices it, so the test keeps the event
    // loop running until then.
    ASSERT_TRUE(ui::testing::pump_until([] { return !armed_action(); }, 2000ms));
    // A key in another window is no longer caught.
    Fl_Window other(0, 0, 200, 100, "other");
    other.end();
    other.show();
    ui::testing::pump_until([&] { return other.visible() != 0; });
    // The key needs a shown window to go to, as the panel's own is hidden by now.
    ui::testing::key_combo("F3");
    EXPECT_TRUE(recorded(false).empty());
}

}  // namespace
}  // namespace desktop::settings
