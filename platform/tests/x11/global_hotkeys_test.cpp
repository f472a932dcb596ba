// Real grabs on the X server of DISPLAY, keys sent through XTest from a second connection.

// gtest first: Xlib's macros (None, Bool) would break its templates.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>
#include <stdlib.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/hotkeys.hpp"

namespace platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A second client: the user's keyboard, and another program that may grab keys.
// An X server resets when its last client leaves, and refuses connections meanwhile; the
// previous test program may just have left.
Display* open_display() {
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (Display* display = XOpenDisplay(nullptr)) {
            return display;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("cannot open the X display");
}

// Holds one connection for the whole run, so that the server does not reset between the
// tests' own connections (which would also undo their keyboard settings).
class HoldXServer : public ::testing::Environment {
  public:
    void SetUp() override { display_ = open_display(); }
    void TearDown() override { XCloseDisplay(display_); }

  private:
    Display* display_ = nullptr;
};
const auto* const hold_x_server = ::testing::AddGlobalTestEnvironment(new HoldXServer);

class Keyboard {
  public:
    Keyboard() : display_(open_display()) {}
    ~Keyboard() {
        if (display_ != nullptr) {
            XCloseDisplay(display_);
        }
    }
    Keyboard(const Keyboard&) = delete;
    Keyboard& operator=(const Keyboard&) = delete;

    Display* display() const { return display_; }

    void set(KeySym keysym, bool down) {
        XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, keysym), down ? True : False,
                          CurrentTime);
        XSync(display_, False);
    }
    // Holds the modifiers, taps the key, lets go in reverse order.
    void tap(std::vector<KeySym> modifiers, KeySym key) {
        for (KeySym m : modifiers) {
            set(m, true);
        }
        set(key, true);
        set(key, false);
        for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) {
            set(*it, false);
        }
    }
    bool lock_on(const char* indicator) {
        Atom atom = XInternAtom(display_, indicator, False);
        Bool on = False;
        XkbGetNamedIndicator(display_, atom, nullptr, &on, nullptr, nullptr);
        return on == True;
    }

  private:
    Display* display_;
};

std::unique_ptr<GlobalHotkeys> open_hotkeys() {
    auto created = GlobalHotkeys::create();
    if (!created) {
        ADD_FAILURE() << created.error().message;
        return nullptr;
    }
    return std::move(created).value();
}

// Events until `count` have come, or 5 s have passed; then whatever else is already there.
std::vector<HotkeyEvent> wait_for_events(GlobalHotkeys& hotkeys, std::size_t count) {
    std::vector<HotkeyEvent> events;
    const auto end = steady_clock::now() + std::chrono::seconds(5);
    while (events.size() < count && steady_clock::now() < end) {
        pollfd p{hotkeys.fd(), POLLIN, 0};
        poll(&p, 1, 20);
        for (const HotkeyEvent& e : hotkeys.take_events()) {
            events.push_back(e);
        }
    }
    return events;
}

// Nothing arrives: a round trip through the X server after the keys were sent leaves
// every event they caused in our queue.
std::vector<HotkeyEvent> events_after_round_trip(GlobalHotkeys& hotkeys, Keyboard& keyboard) {
    XSync(keyboard.display(), False);
    std::vector<HotkeyEvent> events;
    const auto end = steady_clock::now() + milliseconds(300);
    while (steady_clock::now() < end) {
        pollfd p{hotkeys.fd(), POLLIN, 0};
        poll(&p, 1, 20);
        for (const HotkeyEvent& e : hotkeys.take_events()) {
            events.push_back(e);
        }
    }
    return events;
}

TEST(GlobalHotkeys, ACombinationIsReportedOnlyWithExactlyItsModifiers) {
    auto hotkeys = open_hotkeys();
    ASSERT_TRUE(hotkeys);
    auto f7 = hotkeys->register_hotkey({}, "F7");
    auto ctrl_shift_m = hotkeys->register_hotkey({.control = true, .shift = true}, "KeyM");
    auto alt_digit = hotkeys->register_hotkey({.alt = true}, "Digit1");
    ASSERT_TRUE(f7 && ctrl_shift_m && alt_digit);
    EXPECT_EQ(*f7, hotkey_id({}, "F7"));

    struct Row {
        std::vector<KeySym> held;
        KeySym key;
        std::uint32_t id;
    };
    const Row hits[] = {
        {{}, XK_F7, *f7},
        {{XK_Control_L, XK_Shift_L}, XK_m, *ctrl_shift_m},
        {{XK_Shift_R, XK_Control_R}, XK_m, *ctrl_shift_m},
        {{XK_Alt_L}, XK_1, *alt_digit},
    };
    Keyboard keyboard;
    for (const Row& row : hits) {
        keyboard.tap(row.held, row.key);
        EXPECT_EQ(wait_for_events(*hotkeys, 2),
                  (std::vector<HotkeyEvent>{{row.id, true}, {row.id, false}}));
    }
    // The same keys with one modifier more or less are not ours.
    keyboard.tap({XK_Control_L}, XK_F7);
    keyboard.tap({XK_Control_L}, XK_m);
    keyboard.tap({XK_Control_L, XK_Shift_L, XK_Alt_L}, XK_m);
    keyboard.tap({}, XK_1);
    EXPECT_TRUE(events_after_round_trip(*hotkeys, keyboard).empty());
}

TEST(GlobalHotkeys, CapsLockAndNumLockDoNotHideTheCombination) {
    auto hotkeys = open_hotkeys();
    ASSERT_TRUE(hotkeys);
    auto f7 = hotkeys->register_hotkey({}, "F7");
    auto shift_f8 = hotkeys->register_hotkey({.shift = true}, "F8");
    ASSERT_TRUE(f7 && shift_f8);
    Keyboard keyboard;
    struct Lock {
        KeySym key;
        const char* indicator;
    };
    const std::vector<std::vector<Lock>> states = {
        {{XK_Caps_Lock, "Caps Lock"}},
        {{XK_Num_Lock, "Num Lock"}},
        {{XK_Caps_Lock, "Caps Lock"}, {XK_Num_Lock, "Num Lock"}},
    };
    for (const auto& locks : states) {
        for (const Lock& lock : locks) {
            ASSERT_FALSE(keyboard.lock_on(lock.indicator)) << lock.indicator;
            keyboard.tap({}, lock.key);
            ASSERT_TRUE(keyboard.lock_on(lock.indicator)) << lock.indicator;
        }
        keyboard.tap({}, XK_F7);
        keyboard.tap({XK_Shift_L}, XK_F8);
        EXPECT_EQ(wait_for_events(*hotkeys, 4),
                  (std::vector<HotkeyEvent>{
                      {*f7, true}, {*f7, false}, {*shift_f8, true}, {*shift_f8, false}}))
            << locks.size() << " locks, first " << locks.front().indicator;
        // Leave the shared server as it was.
        for (const Lock& lock : locks) {
            keyboard.tap({}, lock.key);
        }
    }
}

TEST(GlobalHotkeys, AHeldKeyIsOnePressWhileTheServerRepeatsIt) {
    Keyboard keyboard;
    Display* x = keyboard.display();
    unsigned int old_delay = 0;
    unsigned int old_interval = 0;
    XkbGetAutoRepeatRate(x, XkbUseCoreKbd, &old_delay, &old_interval);
    XkbSetAutoRepeatRate(x, XkbUseCoreKbd, 30, 10);
    XSync(x, False);

    // A plain grab on the same server shows that holding the key does repeat.
    Display* plain = open_display();
    Bool supported = False;
    XkbSetDetectableAutoRepeat(plain, True, &supported);
    const KeyCode f6 = XKeysymToKeycode(plain, XK_F6);
    XGrabKey(plain, f6, 0, DefaultRootWindow(plain), False, GrabModeAsync, GrabModeAsync);
    XSync(plain, False);

    auto hotkeys = open_hotkeys();
    ASSERT_TRUE(hotkeys);
    auto f7 = hotkeys->register_hotkey({}, "F7");
    ASSERT_TRUE(f7);

    for (KeySym key : {XK_F6, XK_F7}) {
        keyboard.set(key, true);
        // A hold, not a wait for something: long enough for many repeats at 10 ms.
        std::this_thread::sleep_for(milliseconds(300));
        keyboard.set(key, false);
    }
    XSync(plain, False);
    int plain_presses = 0;
    while (XPending(plain) > 0) {
        XEvent event;
        XNextEvent(plain, &event);
        plain_presses += event.type == KeyPress ? 1 : 0;
    }
    XCloseDisplay(plain);
    XkbSetAutoRepeatRate(x, XkbUseCoreKbd, old_delay, old_interval);
    XSync(x, False);

    EXPECT_GT(plain_presses, 3);
    EXPECT_EQ(wait_for_events(*hotkeys, 2), (std::vector<HotkeyEvent>{{*f7, true}, {*f7, false}}));
    EXPECT_TRUE(events_after_round_trip(*hotkeys, keyboard).empty());
}

TEST(GlobalHotkeys, ACombinationAnotherProgramHoldsFailsAndLeavesItsGrabAlone) {
    Keyboard other;
    Display* x = other.display();
    const KeyCode f7 = XKeysymToKeycode(x, XK_F7);
    XGrabKey(x, f7, 0, DefaultRootWindow(x), False, GrabModeAsync, GrabModeAsync);
    XSync(x, False);

    auto hotkeys = open_hotkeys();
    ASSERT_TRUE(hotkeys);
    auto taken = hotkeys->register_hotkey({}, "F7");
    ASSERT_FALSE(taken);
    EXPECT_NE(taken.error().message.find("another program holds this combination"),
              std::string::npos)
        << taken.error().message;
    auto f8 = hotkeys->register_hotkey({}, "F8");
    ASSERT_TRUE(f8);

    // The other program still gets F7; we get F8.
    Keyboard keyboard;
    keyboard.tap({}, XK_F7);
    keyboard.tap({}, XK_F8);
    EXPECT_EQ(wait_for_events(*hotkeys, 2), (std::vector<HotkeyEvent>{{*f8, true}, {*f8, false}}));
    XSync(x, False);
    int other_presses = 0;
    while (XPending(x) > 0) {
        XEvent event;
        XNextEvent(x, &event);
        other_presses += event.type == KeyPress ? 1 : 0;
    }
    EXPECT_EQ(other_presses, 1);

    // Once it lets go, the combination is ours to take.
    XUngrabKey(x, f7, 0, DefaultRootWindow(x));
    XSync(x, False);
    EXPECT_TRUE(hotkeys->register_hotkey({}, "F7"));
}

TEST(GlobalHotkeys, RegisteringTwiceFailsAndUnregisteringStopsTheEvents) {
    auto hotkeys = open_hotkeys();
    ASSERT_TRUE(hotkeys);
    auto f9 = hotkeys->register_hotkey({}, "F9");
    ASSERT_TRUE(f9);
    auto again = hotkeys->register_hotkey({}, "F9");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "this combination is already registered");
    // Two names for one X key are one combination.
    ASSERT_TRUE(hotkeys->register_hotkey({}, "MediaPlay"));
    EXPECT_FALSE(hotkeys->register_hotkey({}, "MediaPlayPause"));

    ASSERT_TRUE(hotkeys->unregister_hotkey(*f9));
    EXPECT_FALSE(hotkeys->unregister_hotkey(*f9));
    Keyboard keyboard;
    keyboard.tap({}, XK_F9);
    EXPECT_TRUE(events_after_round_trip(*hotkeys, keyboard).empty());

    auto back = hotkeys->register_hotkey({}, "F9");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *f9);
    keyboard.tap({}, XK_F9);
    EXPECT_EQ(wait_for_events(*hotkeys, 2), (std::vector<HotkeyEvent>{{*f9, true}, {*f9, false}}));
}

TEST(GlobalHotkeys, NamesWithoutAKeyFailAtRegistration) {
    auto hotkeys = open_hotkeys();
    ASSERT_TRUE(hotkeys);
    for (const char* name : {"F25", "F35", "BrowserBack", "IntlRo", "keym", "Win", ""}) {
        EXPECT_FALSE(hotkeys->register_hotkey({}, name)) << name;
    }
}

TEST(GlobalHotkeys, TwoClientsCannotHoldOneCombinationAndGrabsEndWithTheObject) {
    auto first = open_hotkeys();
    auto second = open_hotkeys();
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(first->register_hotkey({.control = true}, "F10"));
    EXPECT_FALSE(second->register_hotkey({.control = true}, "F10"));
    first.reset();
    EXPECT_TRUE(second->register_hotkey({.control = true}, "F10"));
}

TEST(GlobalHotkeys, CannotStartWithoutAUsableXDisplayOrUnderWayland) {
    auto bad = GlobalHotkeys::create(std::string(":65000"));
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message.find(":65000"), std::string::npos);

    ASSERT_EQ(setenv("WAYLAND_DISPLAY", "wayland-0", 1), 0);
    auto wayland = GlobalHotkeys::create();
    unsetenv("WAYLAND_DISPLAY");
    ASSERT_FALSE(wayland);
    EXPECT_NE(wayland.error().message.find("Wayland"), std::string::npos);
}

}  // namespace
}  // namespace platform
