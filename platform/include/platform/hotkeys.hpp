#pragma once

// System-wide key combinations on X11: passive grabs on the root window of a connection of
// our own, so that the keys reach us whichever window has the focus. Everything runs on the
// thread that owns the object (the UI thread); nothing here blocks.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace platform {

struct HotkeyModifiers {
    bool control = false;
    bool alt = false;
    bool shift = false;

    bool operator==(const HotkeyModifiers&) const = default;
};

// True for a W3C UI Events `code` name, spelled exactly ("KeyM", "F7", "NumpadEnter").
// F1 to F35 count as names even where no key exists for them.
bool is_key_code_name(std::string_view name);

// One id per combination: the same modifiers and key code always give the same id.
// Meaningful only for key code names.
std::uint32_t hotkey_id(HotkeyModifiers modifiers, std::string_view key_code);

struct HotkeyEvent {
    std::uint32_t id = 0;
    bool pressed = false;  // false: released

    bool operator==(const HotkeyEvent&) const = default;
};

class GlobalHotkeys {
  public:
    // Fails without a usable X display, and under Wayland (WAYLAND_DISPLAY set), where grabs
    // on an X server see keys only while one of our own windows has the focus. `display`
    // names the X display; none means DISPLAY.
    static Result<std::unique_ptr<GlobalHotkeys>> create(
        std::optional<std::string> display = std::nullopt);

    GlobalHotkeys(const GlobalHotkeys&) = delete;
    GlobalHotkeys& operator=(const GlobalHotkeys&) = delete;
    // Releases every grab and closes the connection.
    ~GlobalHotkeys();

    // Grabs the combination with Caps Lock and Num Lock in every state, and returns its id.
    // Fails for a key code without a key in the current keymap, for a combination another
    // client holds, and for one this object already holds (X would silently replace it).
    Result<std::uint32_t> register_hotkey(HotkeyModifiers modifiers, std::string_view key_code);
    Result<void> unregister_hotkey(std::uint32_t id);

    // Readable when X has sent something; for the UI loop to watch.
    int fd() const;
    // Every press and release of a held combination that arrived so far, oldest first. A
    // press while the same key is still down (auto-repeat) is left out.
    std::vector<HotkeyEvent> take_events();

    struct Impl;

  private:
    explicit GlobalHotkeys(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
