/*
 * Default settings, the text names of the key-bound actions, and the label of a key combination.
 * Both name lookups share one table, so writing and reading a name cannot drift apart. The full
 * defaults are assembled from the connection and keybind defaults.
 */
#include "client/config/settings.hpp"

#include <array>

namespace client::config {
namespace {

// Indexed by the action's numeric value, so the order here must follow the enum's values.
constexpr std::array<std::string_view, 4> ACTION_NAMES = {"toggle_mute", "toggle_deafen",
                                                          "toggle_screen_share", "push_to_talk"};

}  // namespace

std::string_view keybind_action_name(KeybindAction action) {
    // at() throws std::out_of_range for a value past the table instead of reading beyond it.
    return ACTION_NAMES.at(static_cast<std::size_t>(action));
}

// Exact, case-sensitive match; an unknown name gives nullopt.
std::optional<KeybindAction> keybind_action_from_name(std::string_view name) {
    for (const KeybindAction action : ALL_KEYBIND_ACTIONS) {
        if (keybind_action_name(action) == name) {
            return action;
        }
    }
    return std::nullopt;
}

std::vector<KeybindEntry> default_keybinds() {
    // Push-to-talk has a name but no default key.
    return {{KeybindAction::ToggleMute, "F7"},
            {KeybindAction::ToggleDeafen, "F8"},
            {KeybindAction::ToggleScreenShare, "F9"}};
}

ConnectionSettings default_connection_settings() {
    return {std::string(DEFAULT_SERVER_ADDRESS), std::nullopt, std::nullopt};
}

Settings default_settings() {
    Settings settings;
    settings.server = default_connection_settings();
    settings.audio = {{std::nullopt, 1.0F}, {std::nullopt, 1.0F}, 0.005F};
    settings.window = {1000, 700, std::nullopt, std::nullopt};
    settings.keybinds = default_keybinds();
    return settings;
}

// Modifiers come in a fixed order, whatever order they were pressed in: ctrl and shift with "F7"
// give "Ctrl+Shift+F7".
std::string format_key_combo(bool ctrl, bool alt, bool shift, std::string_view key) {
    std::string combo;
    for (const auto& [held, name] :
         {std::pair{ctrl, "Ctrl+"}, std::pair{alt, "Alt+"}, std::pair{shift, "Shift+"}}) {
        if (held) {
            combo += name;
        }
    }
    combo += key;
    return combo;
}

}  // namespace client::config
