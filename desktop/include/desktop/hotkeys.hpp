#pragma once

// The key bindings of the settings as system-wide hotkeys, and the map from a pressed
// hotkey back to its action. UI thread only.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/config/settings.hpp"
#include "platform/hotkeys.hpp"

namespace desktop {

// "Toggle Mute", "Toggle Deafen", "Toggle Screen Share", "Push to talk".
std::string_view action_display_name(client::config::KeybindAction action);

// A bind such as "Shift + Ctrl + KeyM" split into its modifiers and its key name. Modifier
// words match in any case and may repeat; the last other part, even an empty one, is the key
// name as written; none when every part is a modifier.
struct BindParts {
    platform::HotkeyModifiers modifiers;
    std::optional<std::string> key;

    bool operator==(const BindParts&) const = default;
};
BindParts parse_bind(std::string_view bind);

struct RegisteredHotkey {
    platform::HotkeyModifiers modifiers;
    std::uint32_t id = 0;
    std::string key_code;
};

class HotkeyRegistry {
  public:
    // Without a facility nothing is ever registered.
    explicit HotkeyRegistry(std::unique_ptr<platform::GlobalHotkeys> facility = nullptr);

    bool has_facility() const { return facility_ != nullptr; }
    // The facility's connection, for the UI loop to watch; none without a facility.
    std::optional<int> fd() const;
    const std::vector<RegisteredHotkey>& registered() const { return registered_; }
    std::optional<client::config::KeybindAction> action_for(std::uint32_t id) const;

    // The actions of every press that arrived so far, in order; releases and ids that are
    // not ours are dropped.
    std::vector<client::config::KeybindAction> take_pressed_actions();

    friend void register_hotkeys(HotkeyRegistry& registry,
                                 const std::vector<client::config::KeybindEntry>& keybinds);
    friend void reregister_hotkeys(HotkeyRegistry& registry,
                                   const client::config::Settings& settings);

  private:
    std::unique_ptr<platform::GlobalHotkeys> facility_;
    std::vector<RegisteredHotkey> registered_;
    std::map<std::uint32_t, client::config::KeybindAction> actions_;
};

// Registers every binding; each failure is logged and skips only that binding.
void register_hotkeys(HotkeyRegistry& registry,
                      const std::vector<client::config::KeybindEntry>& keybinds);
// Releases every hotkey, then registers the settings' bindings afresh.
void reregister_hotkeys(HotkeyRegistry& registry, const client::config::Settings& settings);

// The registry of a run: the facility on DISPLAY (or the warning that there is none) with
// the bindings registered.
HotkeyRegistry start_hotkeys(const std::vector<client::config::KeybindEntry>& keybinds);

}  // namespace desktop
