#pragma once

// The client's persisted settings: plain data, owned by the App on the UI thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace client::config {

// On loopback, so a default connect never reaches an outside host. There is no default token
// endpoint: a relay starts open, and its own issuer runs only once it is made secure.
inline constexpr std::string_view DEFAULT_SERVER_ADDRESS = "127.0.0.1:5000";

struct UserSettings {
    std::string nickname;

    bool operator==(const UserSettings&) const = default;
};

struct ConnectionSettings {
    std::string address;  // host and port, "host:port"
    std::optional<std::string> token_url;
    std::optional<std::string> token_password;

    bool operator==(const ConnectionSettings&) const = default;
};

struct AudioInputSettings {
    std::optional<std::string> device;  // none: the system default input
    float gain = 1.0F;

    bool operator==(const AudioInputSettings&) const = default;
};

struct AudioOutputSettings {
    std::optional<std::string> device;  // none: the system default output
    float gain = 1.0F;

    bool operator==(const AudioOutputSettings&) const = default;
};

struct AudioSettings {
    AudioInputSettings input;
    AudioOutputSettings output;
    float gate_threshold = 0.005F;  // RMS

    bool operator==(const AudioSettings&) const = default;
};

struct WindowSettings {
    std::int32_t width = 1000;
    std::int32_t height = 700;
    std::optional<std::int32_t> x;
    std::optional<std::int32_t> y;

    bool operator==(const WindowSettings&) const = default;
};

enum class KeybindAction : std::uint8_t {
    ToggleMute = 0,
    ToggleDeafen = 1,
    ToggleScreenShare = 2,
    PushToTalk = 3,
};

inline constexpr KeybindAction ALL_KEYBIND_ACTIONS[] = {
    KeybindAction::ToggleMute, KeybindAction::ToggleDeafen, KeybindAction::ToggleScreenShare,
    KeybindAction::PushToTalk};

// "toggle_mute", "toggle_deafen", "toggle_screen_share", "push_to_talk".
std::string_view keybind_action_name(KeybindAction action);
std::optional<KeybindAction> keybind_action_from_name(std::string_view name);

struct KeybindEntry {
    KeybindAction action = KeybindAction::ToggleMute;
    std::string bind;  // empty: not bound

    bool operator==(const KeybindEntry&) const = default;
};

struct PeerAudioSettings {
    float volume = 1.0F;
    bool is_muted = false;

    bool operator==(const PeerAudioSettings&) const = default;
};

struct Settings {
    UserSettings user;
    ConnectionSettings server;
    AudioSettings audio;
    WindowSettings window;
    std::vector<KeybindEntry> keybinds;
    // Keyed by display name, which (unlike the user id) survives a reconnect.
    std::map<std::string, PeerAudioSettings> peer_settings;
    std::optional<std::string> language;  // none: the system's preferred languages

    bool operator==(const Settings&) const = default;
};

// F7 mute, F8 deafen, F9 screen share.
std::vector<KeybindEntry> default_keybinds();
Settings default_settings();
// The sub-records a file may leave out as a whole.
ConnectionSettings default_connection_settings();

// "Ctrl", "Alt", "Shift" as set, then the key, joined by "+": Ctrl+Shift+KeyM.
std::string format_key_combo(bool ctrl, bool alt, bool shift, std::string_view key);

}  // namespace client::config
