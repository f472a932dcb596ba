// The registry over real grabs on the X server of DISPLAY, keys sent through XTest.

#include <gtest/gtest.h>
#include <poll.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "desktop/hotkeys.hpp"

namespace desktop {
namespace {

using client::config::KeybindAction;
using client::config::KeybindEntry;
using platform::HotkeyModifiers;

// The user's keyboard, or another program holding keys: a second client.
// An X server resets when its last client leaves, and refuses connections meanwhile; the
// previous test program may just have left.
Display* open_display() {
    // A hundred tries with 20 ms between them give the server about two seconds to come back
    // before the throw ends the wait.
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
// The initialiser runs before main, so the environment is known by the time the tests start.
// GoogleTest takes ownership of the object and deletes it, so nothing here may free it.
const auto* const hold_x_server = ::testing::AddGlobalTestEnvironment(new HoldXServer);

// Owns one X connection and closes it in the destructor, which is why it cannot be copied: two
// copies would close the same display twice.
class Keyboard {
  public:
    Keyboard() : display_(open_display()) {}
    ~Keyboard() { XCloseDisplay(display_); }
    Keyboard(const Keyboard&) = delete;
    Keyboard& operator=(const Keyboard&) = delete;

    Display* display() const { return display_; }

    // Presses the modifiers in the given order, taps the key and lets the modifiers go in reverse
    // order, so none stays down for the next tap. The final XSync returns only after the server
    // has processed all of these requests.
    void tap(std::vector<KeySym> modifiers, KeySym key) {
        for (KeySym m : modifiers) {
            set(m, true);
        }
        set(key, true);
        set(key, false);
        for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) {
            set(*it, false);
        }
        XSync(display_, False);
    }

  private:
    // XTest wants a keycode, so the keysym goes through the server's current keymap. The last
    // argument is a delay in milliseconds; CurrentTime is 0, so the event is sent without delay.
    void set(KeySym keysym, bool down) {
        XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, keysym), down ? True : False,
                          CurrentTime);
    }
    Display* display_;
};

class HotkeyRegistryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Registering a second logger under a name in use throws, so the old one has to be dropped
        // first. The pattern leaves just level and message, as in "info ...", which the tests
        // compare word for word, and the trace level keeps any line from being filtered out.
        spdlog::drop("tavrune::hotkeys");
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
        sink->set_pattern("%l %v");
        auto captured = std::make_shared<spdlog::logger>("tavrune::hotkeys", sink);
        captured->set_level(spdlog::level::trace);
        spdlog::register_logger(captured);
    }
    // The sink writes into log_ by reference, so the logger must leave spdlog's global table
    // before the fixture and its stream are destroyed.
    void TearDown() override { spdlog::drop("tavrune::hotkeys"); }

    // If the facility cannot be created, the expectation marks the test as failed and the registry
    // is built on a null facility, so the test body still runs on.
    static HotkeyRegistry registry() {
        auto facility = platform::GlobalHotkeys::create();
        EXPECT_TRUE(facility) << (facility ? "" : facility.error().message);
        return HotkeyRegistry(facility ? std::move(facility).value() : nullptr);
    }

    std::vector<std::string> log_lines() {
        std::vector<std::string> lines;
        // Takes the text out and leaves an empty stream in the same log_ object, which the sink
        // still refers to. Each call therefore returns only the lines logged since the call
        // before.
        std::istringstream in(std::exchange(log_, {}).str());
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    // The actions of the presses until `count` have come or 5 s have passed.
    static std::vector<KeybindAction> pressed(HotkeyRegistry& registry, std::size_t count) {
        std::vector<KeybindAction> actions;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (actions.size() < count && std::chrono::steady_clock::now() < end) {
            // fd() must hold a value here, so the registry needs a working facility. The 20 ms
            // timeout brings the loop back to check the deadline even when no key arrives. A batch
            // is taken whole, so the result can be longer than count, and a surplus press in it
            // fails the caller's comparison.
            pollfd p{*registry.fd(), POLLIN, 0};
            poll(&p, 1, 20);
            for (KeybindAction a : registry.take_pressed_actions()) {
                actions.push_back(a);
            }
        }
        return actions;
    }

    std::ostringstream log_;
};

TEST_F(HotkeyRegistryTest, TheDefaultsAreThreeHotkeysWithoutModifiers) {
    HotkeyRegistry hotkeys = registry();
    register_hotkeys(hotkeys, client::config::default_keybinds());
    ASSERT_EQ(hotkeys.registered().size(), 3U);
    const char* keys[] = {"F7", "F8", "F9"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(hotkeys.registered()[i].key_code, keys[i]);
        EXPECT_EQ(hotkeys.registered()[i].modifiers, HotkeyModifiers{});
    }
    EXPECT_EQ(log_lines(), (std::vector<std::string>{
                               "info 🔑 Registered global hotkey: F7 → Toggle Mute",
                               "info 🔑 Registered global hotkey: F8 → Toggle Deafen",
                               "info 🔑 Registered global hotkey: F9 → Toggle Screen Share",
                           }));
    // The keys are tapped in another order than they were registered, so the expected list proves
    // that actions come in the order of the presses.
    Keyboard keyboard;
    keyboard.tap({}, XK_F9);
    keyboard.tap({}, XK_F7);
    keyboard.tap({}, XK_F8);
    EXPECT_EQ(pressed(hotkeys, 3),
              (std::vector<KeybindAction>{KeybindAction::ToggleScreenShare,
                                          KeybindAction::ToggleMute, KeybindAction::ToggleDeafen}));
}

TEST_F(HotkeyRegistryTest, EachBindIsLoggedByWhatBecameOfIt) {
    struct Row {
        const char* bind;
        const char* line;  // empty: nothing logged
    };
    // Modifier names match in any case but key names do not: "ctrl+shift+KeyM" registers while
    // "Ctrl+keym" fails. "Ctrl+Shift" has no key part at all, whereas "Ctrl+" has an empty one,
    // and the two get different warnings. F25 and BrowserBack are known names that fail only
    // later, for want of an X key.
    const Row rows[] = {
        {"ctrl+shift+KeyM", "info 🔑 Registered global hotkey: ctrl+shift+KeyM → Toggle Mute"},
        {"Ctrl+Shift", "warning Invalid keybind 'Ctrl+Shift' for Toggle Mute"},
        {"Ctrl+", "warning Unknown key code '' in 'Ctrl+' for Toggle Mute"},
        {"Ctrl+keym", "warning Unknown key code 'keym' in 'Ctrl+keym' for Toggle Mute"},
        {"Win+KeyA", "info 🔑 Registered global hotkey: Win+KeyA → Toggle Mute"},
        {"F25", "warning Failed to register hotkey 'F25' for Toggle Mute: no X key for F25"},
        {"BrowserBack",
         "warning Failed to register hotkey 'BrowserBack' for Toggle Mute: no X key for "
         "BrowserBack"},
        {"", ""},
    };
    for (const Row& row : rows) {
        // A new registry for each row makes registered() count that row's bind alone.
        HotkeyRegistry hotkeys = registry();
        register_hotkeys(hotkeys, {{KeybindAction::ToggleMute, row.bind}});
        // An empty line must become an empty list, not a list holding one empty string.
        const std::vector<std::string> expected =
            *row.line ? std::vector<std::string>{row.line} : std::vector<std::string>{};
        EXPECT_EQ(log_lines(), expected) << row.bind;
        // The first letter tells the outcome: 'i' of "info" means one hotkey, while 'w' of
        // "warning" or the terminator of an empty line means none.
        EXPECT_EQ(hotkeys.registered().size(), row.line[0] == 'i' ? 1U : 0U) << row.bind;
    }
}

TEST_F(HotkeyRegistryTest, SpellingsOfOneCombinationAreOneHotkey) {
    HotkeyRegistry hotkeys = registry();
    // The first three binds differ in case, order, spaces and the name of the control key, yet
    // mean one combination. The first in the list gets it and the later two are refused.
    register_hotkeys(hotkeys, {{KeybindAction::ToggleMute, "ctrl+shift+KeyM"},
                               {KeybindAction::ToggleDeafen, "Shift + Ctrl + KeyM"},
                               {KeybindAction::ToggleScreenShare, "CONTROL+shift+KeyM"},
                               {KeybindAction::PushToTalk, "Win+KeyA"}});
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 4U);
    EXPECT_EQ(lines[1],
              "warning Failed to register hotkey 'Shift + Ctrl + KeyM' for Toggle Deafen: this "
              "combination is already registered");
    EXPECT_EQ(lines[2],
              "warning Failed to register hotkey 'CONTROL+shift+KeyM' for Toggle Screen Share: "
              "this combination is already registered");
    ASSERT_EQ(hotkeys.registered().size(), 2U);
    // Refused binds leave no gap: the fourth bind of the list is at index 1. "Win" is accepted but
    // adds no modifier, so a plain A triggers it below.
    EXPECT_EQ(hotkeys.registered()[1].key_code, "KeyA");
    EXPECT_EQ(hotkeys.registered()[1].modifiers, HotkeyModifiers{});

    // The combination triggers the first action only.
    Keyboard keyboard;
    // Shift goes down before Control, the reverse of the bind's spelling. Had a refused bind fired
    // as well, its action would stand before PushToTalk and break the comparison.
    keyboard.tap({XK_Shift_L, XK_Control_L}, XK_m);
    keyboard.tap({}, XK_a);
    EXPECT_EQ(pressed(hotkeys, 2),
              (std::vector<KeybindAction>{KeybindAction::ToggleMute, KeybindAction::PushToTalk}));
}

TEST_F(HotkeyRegistryTest, OneActionOnTwoCombinationsTriggersFromBoth) {
    HotkeyRegistry hotkeys = registry();
    register_hotkeys(hotkeys, {{KeybindAction::ToggleDeafen, "F8"},
                               {KeybindAction::ToggleDeafen, "Alt+Digit2"}});
    // Entries are counted by combination, not by action, so the same action may appear twice.
    ASSERT_EQ(hotkeys.registered().size(), 2U);
    Keyboard keyboard;
    keyboard.tap({XK_Alt_L}, XK_2);
    keyboard.tap({}, XK_F8);
    EXPECT_EQ(pressed(hotkeys, 2), (std::vector<KeybindAction>{KeybindAction::ToggleDeafen,
                                                               KeybindAction::ToggleDeafen}));
}

TEST_F(HotkeyRegistryTest, ACombinationAnotherProgramHoldsFailsAndTheOthersStillRegister) {
    Keyboard other;
    Display* x = other.display();
    XGrabKey(x, XKeysymToKeycode(x, XK_F7), 0, DefaultRootWindow(x), False, GrabModeAsync,
             GrabModeAsync);
    // Xlib buffers requests. Without this sync the registry, on its own connection, could ask for
    // F7 before this grab reaches the server, and would then get it.
    XSync(x, False);

    HotkeyRegistry hotkeys = registry();
    register_hotkeys(hotkeys, client::config::default_keybinds());
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 3U);
    // rfind with position 0 can match only at the start, so 0 means the line begins with this
    // text; whatever follows the prefix is left open.
    EXPECT_EQ(lines[0].rfind("warning Failed to register hotkey 'F7' for Toggle Mute: another "
                             "program holds this combination",
                             0),
              0U)
        << lines[0];
    EXPECT_EQ(lines[1], "info 🔑 Registered global hotkey: F8 → Toggle Deafen");
    EXPECT_EQ(lines[2], "info 🔑 Registered global hotkey: F9 → Toggle Screen Share");
    EXPECT_EQ(hotkeys.registered().size(), 2U);
}

TEST_F(HotkeyRegistryTest, ReregisteringReplacesEveryHotkeyWithTheNewList) {
    HotkeyRegistry hotkeys = registry();
    client::config::Settings settings = client::config::default_settings();
    register_hotkeys(hotkeys, settings.keybinds);
    settings.keybinds[0].bind = "Ctrl+Shift+KeyM";
    settings.keybinds[1].bind = "";
    // Discards the three lines of the first registration, so that the next check sees only what
    // reregistering logs.
    log_lines();
    reregister_hotkeys(hotkeys, settings);
    EXPECT_EQ(log_lines(), (std::vector<std::string>{
                               "info 🔑 Registered global hotkey: Ctrl+Shift+KeyM → Toggle Mute",
                               "info 🔑 Registered global hotkey: F9 → Toggle Screen Share",
                           }));
    ASSERT_EQ(hotkeys.registered().size(), 2U);

    // F7 and F8 are no longer ours: another program may take them now.
    Keyboard other;
    Display* x = other.display();
    for (KeySym key : {XK_F7, XK_F8}) {
        XGrabKey(x, XKeysymToKeycode(x, key), 0, DefaultRootWindow(x), False, GrabModeAsync,
                 GrabModeAsync);
    }
    // A grab refused because another client holds the key raises BadAccess, which arrives by this
    // sync at the latest.
    XSync(x, False);
    Keyboard keyboard;
    // F7 and F8 are tapped first, so an action they still triggered would head the list and fail
    // the comparison.
    keyboard.tap({}, XK_F7);
    keyboard.tap({}, XK_F8);
    keyboard.tap({XK_Control_L, XK_Shift_L}, XK_m);
    keyboard.tap({}, XK_F9);
    EXPECT_EQ(pressed(hotkeys, 2), (std::vector<KeybindAction>{KeybindAction::ToggleMute,
                                                               KeybindAction::ToggleScreenShare}));
}

TEST_F(HotkeyRegistryTest, WithoutAnXSessionTheProgramGoesOnWithoutHotkeys) {
    // The variable belongs to the whole process, so it is removed right after the one call that
    // should see it, before any check can end the test.
    ASSERT_EQ(setenv("WAYLAND_DISPLAY", "wayland-0", 1), 0);
    HotkeyRegistry hotkeys = start_hotkeys(client::config::default_keybinds());
    unsetenv("WAYLAND_DISPLAY");
    EXPECT_FALSE(hotkeys.has_facility());
    EXPECT_TRUE(hotkeys.registered().empty());
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].rfind("warning Global hotkeys unavailable: a Wayland session", 0), 0U)
        << lines[0];

    // The same call succeeds once the variable is gone, so an earlier refusal does not stick for
    // the rest of the process.
    HotkeyRegistry on_x = start_hotkeys(client::config::default_keybinds());
    EXPECT_TRUE(on_x.has_facility());
    EXPECT_EQ(on_x.registered().size(), 3U);
}

}  // namespace
}  // namespace desktop
