#pragma once

// The process-wide key recorder behind the Record buttons of the Keyboard panel: a key
// handler that turns the next key combination into its bind text while an action is armed,
// and the four values it shares with the panel's poll timer, each behind its own lock.

#include <optional>
#include <string>
#include <string_view>

#include "client/config/settings.hpp"

namespace desktop::settings {

// The W3C code name of an FLTK key, for the keys a binding may use; none for every other key.
std::optional<std::string_view> key_code_name(int fltk_key);

struct RecordedKeybind {
    std::string bind;
    client::config::KeybindAction action;
};

std::optional<client::config::KeybindAction> armed_action();
void arm_recording(client::config::KeybindAction action);
void disarm_recording();
// Each takes its value and leaves the empty one behind.
std::optional<RecordedKeybind> take_recorded();
bool take_cancelled();
std::optional<client::config::KeybindAction> take_cleared();

// One keyboard event (FL_KEYDOWN or FL_SHORTCUT) with FLTK's event key and state; 1 when the
// recorder took it.
int keybind_record_handler(int event);

// Installs the handler for the rest of the process; later calls do nothing. While a
// recording is armed, keys reach the recorder before any widget, so that Tab and the arrows
// do not move the focus and Space does not press the focused button.
void install_key_recorder();

}  // namespace desktop::settings
