/*
 * Turns configured binds such as "Ctrl+Shift+KeyM" into global hotkeys and their events back into
 * actions. start_hotkeys creates the platform facility and registers the binds; the id given by
 * each successful registration becomes the key in actions_, where take_pressed_actions later looks
 * up the events. A registry without a facility is a valid state: registering does nothing and no
 * actions come out, so the client runs on without global hotkeys.
 */
#include "desktop/hotkeys.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include "platform/log.hpp"
#include "protocol/user_data.hpp"

namespace desktop {

using client::config::KeybindAction;
using client::config::KeybindEntry;

namespace {

spdlog::logger& log() {
    return platform::logger("tavrune::hotkeys");
}

std::string lower_ascii(std::string_view text) {
    std::string lower(text);
    // Taken as unsigned char because std::tolower is undefined for negative values, which the
    // bytes of non-ASCII text can be where char is signed.
    std::ranges::transform(lower, lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

}  // namespace

std::string_view action_display_name(KeybindAction action) {
    switch (action) {
        case KeybindAction::ToggleMute:
            return "Toggle Mute";
        case KeybindAction::ToggleDeafen:
            return "Toggle Deafen";
        case KeybindAction::ToggleScreenShare:
            return "Toggle Screen Share";
        case KeybindAction::PushToTalk:
            return "Push to talk";
    }
    // Reached just for a value outside the enumerators; with no default case, the compiler can
    // warn when a new action lacks a name.
    return "Unknown action";
}

// Splits at '+' and matches modifiers without regard to case or order; another word becomes the
// key with its case kept, and the last such word wins. " ctrl + Shift+KeyM" gives control, shift
// and the key "KeyM". Modifiers alone leave the key unset, while "Ctrl+" ends in an empty part and
// so yields an empty key rather than none.
BindParts parse_bind(std::string_view bind) {
    BindParts parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t plus = bind.find('+', start);
        const std::string_view part = protocol::trim_white_space(bind.substr(
            start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
        const std::string word = lower_ascii(part);
        if (word == "ctrl" || word == "control") {
            parts.modifiers.control = true;
        } else if (word == "alt") {
            parts.modifiers.alt = true;
        } else if (word == "shift") {
            parts.modifiers.shift = true;
        } else {
            parts.key = std::string(part);
        }
        if (plus == std::string_view::npos) {
            return parts;
        }
        start = plus + 1;
    }
}

HotkeyRegistry::HotkeyRegistry(std::unique_ptr<platform::GlobalHotkeys> facility)
    : facility_(std::move(facility)) {}

std::optional<int> HotkeyRegistry::fd() const {
    if (!facility_) {
        return std::nullopt;
    }
    return facility_->fd();
}

std::optional<KeybindAction> HotkeyRegistry::action_for(std::uint32_t id) const {
    if (auto it = actions_.find(id); it != actions_.end()) {
        return it->second;
    }
    return std::nullopt;
}

std::vector<KeybindAction> HotkeyRegistry::take_pressed_actions() {
    std::vector<KeybindAction> pressed;
    if (!facility_) {
        return pressed;
    }
    // Takes the waiting events from the facility; releases, and ids with no action, are dropped.
    for (const platform::HotkeyEvent& event : facility_->take_events()) {
        if (auto action = action_for(event.id); event.pressed && action) {
            pressed.push_back(*action);
        }
    }
    return pressed;
}

// Adds to what is already registered, so changed settings go through reregister_hotkeys. A bind
// that fails is logged and skipped, and the rest still get their turn.
void register_hotkeys(HotkeyRegistry& registry, const std::vector<KeybindEntry>& keybinds) {
    if (!registry.facility_) {
        return;
    }
    for (const KeybindEntry& entry : keybinds) {
        if (entry.bind.empty()) {
            continue;
        }
        const std::string_view name = action_display_name(entry.action);
        const BindParts parts = parse_bind(entry.bind);
        if (!parts.key) {
            log().warn("Invalid keybind '{}' for {}", entry.bind, name);
            continue;
        }
        if (!platform::is_key_code_name(*parts.key)) {
            log().warn("Unknown key code '{}' in '{}' for {}", *parts.key, entry.bind, name);
            continue;
        }
        auto id = registry.facility_->register_hotkey(parts.modifiers, *parts.key);
        if (!id) {
            log().warn("Failed to register hotkey '{}' for {}: {}", entry.bind, name,
                       id.error().message);
            continue;
        }
        // Both records are needed: registered_ for giving the hotkey back, actions_ for finding
        // its action.
        registry.registered_.push_back({parts.modifiers, *id, *parts.key});
        registry.actions_[*id] = entry.action;
        log().info("🔑 Registered global hotkey: {} → {}", entry.bind, name);
    }
}

void reregister_hotkeys(HotkeyRegistry& registry, const client::config::Settings& settings) {
    if (registry.facility_) {
        // The old hotkeys go before the new ones are requested, since a bind kept in the settings
        // would otherwise still be taken by its former registration. A failure here is just
        // logged, and both records are cleared regardless.
        for (const RegisteredHotkey& hotkey : registry.registered_) {
            if (auto done = registry.facility_->unregister_hotkey(hotkey.id); !done) {
                log().warn("Failed to unregister hotkey: {}", done.error().message);
            }
        }
    }
    registry.registered_.clear();
    registry.actions_.clear();
    register_hotkeys(registry, settings.keybinds);
}

HotkeyRegistry start_hotkeys(const std::vector<KeybindEntry>& keybinds) {
    auto facility = platform::GlobalHotkeys::create();
    if (!facility) {
        log().warn("Global hotkeys unavailable: {}", facility.error().message);
        return HotkeyRegistry();
    }
    HotkeyRegistry registry(std::move(facility).value());
    register_hotkeys(registry, keybinds);
    return registry;
}

}  // namespace desktop
