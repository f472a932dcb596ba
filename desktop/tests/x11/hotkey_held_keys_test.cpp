// The default hotkeys under the lock keys and a key held down with the server's auto-repeat,
// sent through XTest to the X server of DISPLAY and counted press by press.

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <thread>
#include <vector>

#include "desktop/hotkeys.hpp"

// Xlib last: its macros clash with names in the project headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace desktop {
namespace {

using client::config::KeybindAction;
using namespace std::chrono_literals;

class HeldKeysTest : public ::testing::Test {
  protected:
    void SetUp() override {
        display_ = XOpenDisplay(nullptr);
        ASSERT_NE(display_, nullptr);
        registry_.emplace(start_hotkeys(client::config::default_keybinds()));
        ASSERT_TRUE(registry_->has_facility());
        ASSERT_EQ(registry_->registered().size(), 3U);
    }
    void TearDown() override {
        registry_.reset();
        XCloseDisplay(display_);
    }

    void key(KeySym keysym, bool down) {
        XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, keysym), down ? True : False,
                          CurrentTime);
        XSync(display_, False);
    }
    void tap(KeySym keysym) {
        key(keysym, true);
        key(keysym, false);
    }
    unsigned modifier_state() {
        Window root = 0, child = 0;
        int x = 0, y = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &x, &y, &wx, &wy,
                      &mask);
        return mask;
    }

    // The actions pressed so far, once F8 (tapped here as a marker) has come after them.
    std::vector<KeybindAction> pressed_until_marker() {
        tap(XK_F8);
        std::vector<KeybindAction> actions;
        const auto end = std::chrono::steady_clock::now() + 5s;
        while ((actions.empty() || actions.back() != KeybindAction::ToggleDeafen) &&
               std::chrono::steady_clock::now() < end) {
            pollfd p{*registry_->fd(), POLLIN, 0};
            poll(&p, 1, 20);
            for (KeybindAction a : registry_->take_pressed_actions()) {
                actions.push_back(a);
            }
        }
        EXPECT_FALSE(actions.empty()) << "the marker never came";
        if (!actions.empty()) {
            actions.pop_back();
        }
        return actions;
    }

    Display* display_ = nullptr;
    std::optional<HotkeyRegistry> registry_;
};

TEST_F(HeldKeysTest, TheLockKeysDoNotHideAHotkey) {
    struct Locks {
        const char* what;
        std::vector<KeySym> keys;
        unsigned mask;
    };
    const Locks cases[] = {
        {"none", {}, 0},
        {"Caps Lock", {XK_Caps_Lock}, LockMask},
        {"Num Lock", {XK_Num_Lock}, Mod2Mask},
        {"both", {XK_Caps_Lock, XK_Num_Lock}, LockMask | Mod2Mask},
    };
    for (const Locks& locks : cases) {
        SCOPED_TRACE(locks.what);
        for (KeySym lock : locks.keys) {
            tap(lock);
        }
        EXPECT_EQ(modifier_state() & (LockMask | Mod2Mask), locks.mask);
        tap(XK_F7);
        EXPECT_EQ(pressed_until_marker(), std::vector<KeybindAction>{KeybindAction::ToggleMute});
        for (KeySym lock : locks.keys) {
            tap(lock);
        }
        EXPECT_EQ(modifier_state() & (LockMask | Mod2Mask), 0U);
    }
}

TEST_F(HeldKeysTest, AKeyHeldWithAutoRepeatIsOnePress) {
    XKeyboardState keyboard{};
    XGetKeyboardControl(display_, &keyboard);
    ASSERT_EQ(keyboard.global_auto_repeat, AutoRepeatModeOn);
    // Held past the server's repeat delay (660 ms by default), so that it repeats.
    key(XK_F7, true);
    std::this_thread::sleep_for(1200ms);
    key(XK_F7, false);
    EXPECT_EQ(pressed_until_marker(), std::vector<KeybindAction>{KeybindAction::ToggleMute});
    // Released, the key counts again.
    tap(XK_F7);
    EXPECT_EQ(pressed_until_marker(), std::vector<KeybindAction>{KeybindAction::ToggleMute});
}

}  // namespace
}  // namespace desktop
