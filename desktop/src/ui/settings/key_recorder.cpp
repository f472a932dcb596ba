/*
 * Turns a key press into a keybinding while an action is armed, and holds the outcome until a
 * poller fetches it. install_key_recorder puts dispatch in front of FLTK's own event handling, and
 * dispatch offers key events to keybind_record_handler. That handler ends a recording with a
 * combination, a cancel or a clear, and puts the outcome in a process-wide slot that the matching
 * take function empties. The slots have separate locks, so two of them cannot be read or changed
 * as one step.
 */
#include "ui/settings/key_recorder.hpp"

#include <FL/Enumerations.H>
#include <FL/Fl.H>

#include <array>
#include <cstdint>
#include <mutex>
#include <utility>

namespace desktop::settings {

using client::config::KeybindAction;

namespace {

// Marks "no action" in the slots that store a KeybindAction as a byte, so no action may have the
// value 255.
constexpr std::uint8_t NONE = 255;

// Hands its value in and out by value and not by reference, so a caller cannot touch the stored
// one without the lock.
template <typename T>
class Locked {
  public:
    explicit Locked(T initial) : value_(std::move(initial)) {}
    T get() {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }
    // Reads and resets under a single lock: a value set by another thread lands before or after
    // the exchange and is not wiped unseen.
    T take(T empty) {
        std::lock_guard lock(mutex_);
        return std::exchange(value_, std::move(empty));
    }

  private:
    std::mutex mutex_;
    T value_;
};

// A static inside a function is built on first use, so this slot is ready whatever the order of
// static initialisation. The three slots below work the same way.
Locked<std::uint8_t>& armed() {
    static Locked<std::uint8_t> value(NONE);
    return value;
}
// Holds one result: a second recording that finishes before the first was taken replaces it.
Locked<std::optional<RecordedKeybind>>& recorded() {
    static Locked<std::optional<RecordedKeybind>> value(std::nullopt);
    return value;
}
Locked<bool>& cancelled() {
    static Locked<bool> value(false);
    return value;
}
Locked<std::uint8_t>& cleared() {
    static Locked<std::uint8_t> value(NONE);
    return value;
}

std::optional<KeybindAction> as_action(std::uint8_t value) {
    if (value == NONE) {
        return std::nullopt;
    }
    return static_cast<KeybindAction>(value);
}

// Takes 0 to 9, because the digit is added to the character '0': "Numpad" with 7 gives "Numpad7".
std::string digit_name(std::string_view prefix, int digit) {
    return std::string(prefix) + static_cast<char>('0' + digit);
}

// FLTK hands a key to the focus widget first: Tab and the arrows would move the focus, Space
// would press the focused button, letters would land in a focused field. While armed, every
// key goes to the recorder first.
Fl_Event_Dispatch earlier_dispatch = nullptr;

// Events the recorder does not take go on to the dispatch found at installation, or to Fl::handle_
// if there was none. Fl::handle in its place would call this function again without end.
int dispatch(int event, Fl_Window* window) {
    if ((event == FL_KEYDOWN || event == FL_SHORTCUT) && armed_action() &&
        keybind_record_handler(event) != 0) {
        return 1;
    }
    return earlier_dispatch != nullptr ? earlier_dispatch(event, window)
                                       : Fl::handle_(event, window);
}

}  // namespace

// The returned view points at a literal or at one of the static tables, so it stays valid after
// the call.
std::optional<std::string_view> key_code_name(int key) {
    static const std::string letters[] = {"KeyA", "KeyB", "KeyC", "KeyD", "KeyE", "KeyF", "KeyG",
                                          "KeyH", "KeyI", "KeyJ", "KeyK", "KeyL", "KeyM", "KeyN",
                                          "KeyO", "KeyP", "KeyQ", "KeyR", "KeyS", "KeyT", "KeyU",
                                          "KeyV", "KeyW", "KeyX", "KeyY", "KeyZ"};
    static const std::string function_keys[] = {"F1", "F2", "F3", "F4",  "F5",  "F6",
                                                "F7", "F8", "F9", "F10", "F11", "F12"};
    static const auto digits = [] {
        std::array<std::string, 10> names;
        for (int d = 0; d < 10; ++d) {
            names[d] = digit_name("Digit", d);
        }
        return names;
    }();
    static const auto numpad = [] {
        std::array<std::string, 10> names;
        for (int d = 0; d < 10; ++d) {
            names[d] = digit_name("Numpad", d);
        }
        return names;
    }();
    // Both letter cases give the same name: 'c' and 'C' lead to index 2, "KeyC".
    if (key >= 'a' && key <= 'z') {
        return letters[key - 'a'];
    }
    if (key >= 'A' && key <= 'Z') {
        return letters[key - 'A'];
    }
    if (key >= '0' && key <= '9') {
        return digits[key - '0'];
    }
    // FL_KP + '7' becomes index 7, "Numpad7"; the main row's '7' was caught above as "Digit7".
    if (key >= FL_KP + '0' && key <= FL_KP + '9') {
        return numpad[key - FL_KP - '0'];
    }
    // F1 is FL_F + 1 and has index 0. F13 and above match nothing below and give no name.
    if (key >= FL_F + 1 && key <= FL_F + 12) {
        return function_keys[key - FL_F - 1];
    }
    switch (key) {
        case FL_KP + '*':
            return "NumpadMultiply";
        case FL_KP + '+':
            return "NumpadAdd";
        case FL_KP + '-':
            return "NumpadSubtract";
        case FL_KP + '.':
            return "NumpadDecimal";
        case FL_KP + '/':
            return "NumpadDivide";
        case FL_KP_Enter:
            return "NumpadEnter";
        case FL_Tab:
            return "Tab";
        case FL_Enter:
            return "Enter";
        case FL_Home:
            return "Home";
        case FL_End:
            return "End";
        case FL_Insert:
            return "Insert";
        case FL_Delete:
            return "Delete";
        case FL_Page_Up:
            return "PageUp";
        case FL_Page_Down:
            return "PageDown";
        case FL_Left:
            return "ArrowLeft";
        case FL_Up:
            return "ArrowUp";
        case FL_Right:
            return "ArrowRight";
        case FL_Down:
            return "ArrowDown";
        case ' ':
            return "Space";
        case '\'':
            return "Quote";
        case ',':
            return "Comma";
        case '-':
            return "Minus";
        case '.':
            return "Period";
        case '/':
            return "Slash";
        case ';':
            return "Semicolon";
        case '=':
            return "Equal";
        case '[':
            return "BracketLeft";
        case '\\':
            return "Backslash";
        case ']':
            return "BracketRight";
        case '`':
            return "Backquote";
        default:
            return std::nullopt;
    }
}

std::optional<KeybindAction> armed_action() {
    return as_action(armed().get());
}

// There is one armed slot, so arming an action replaces the one armed before.
void arm_recording(KeybindAction action) {
    armed().set(static_cast<std::uint8_t>(action));
}

void disarm_recording() {
    armed().set(NONE);
}

std::optional<RecordedKeybind> take_recorded() {
    return recorded().take(std::nullopt);
}

bool take_cancelled() {
    return cancelled().take(false);
}

std::optional<KeybindAction> take_cleared() {
    return as_action(cleared().take(NONE));
}

// While an action is armed, a key press is consumed even when it yields no binding, so that it
// does not reach a widget.
int keybind_record_handler(int event) {
    if (event != FL_KEYDOWN && event != FL_SHORTCUT) {
        return 0;
    }
    const std::optional<KeybindAction> action = armed_action();
    if (!action) {
        return 0;
    }
    const int key = Fl::event_key();
    switch (key) {
        case FL_Shift_L:
        case FL_Shift_R:
        case FL_Control_L:
        case FL_Control_R:
        case FL_Alt_L:
        case FL_Alt_R:
            // A modifier alone leaves the recording armed; its state is read when the main key
            // arrives.
            return 1;
        case FL_BackSpace:
            // Disarmed before the outcome is stored, so whoever fetches the outcome finds the
            // recording already ended. The other two endings keep this order.
            disarm_recording();
            cleared().set(static_cast<std::uint8_t>(*action));
            return 1;
        case FL_Escape:
            disarm_recording();
            cancelled().set(true);
            return 1;
        default:
            break;
    }
    const std::optional<std::string_view> name = key_code_name(key);
    if (!name) {
        // A key without a name is swallowed and the recording goes on waiting.
        return 1;
    }
    // With Ctrl and Shift held, M gives the name "KeyM" and the flags true, false, true for Ctrl,
    // Alt and Shift.
    const int state = Fl::event_state();
    disarm_recording();
    recorded().set(RecordedKeybind{
        client::config::format_key_combo((state & FL_CTRL) != 0, (state & FL_ALT) != 0,
                                         (state & FL_SHIFT) != 0, *name),
        *action});
    return 1;
}

void install_key_recorder() {
    static std::once_flag installed;
    // A second installation would save dispatch itself as the earlier one, and unhandled events
    // would then recurse without end.
    std::call_once(installed, [] {
        earlier_dispatch = Fl::event_dispatch();
        Fl::event_dispatch(&dispatch);
    });
}

}  // namespace desktop::settings
