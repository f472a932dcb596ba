/*
 * Grabs key combinations on the X root window, so that they reach this client whichever window has
 * the focus, and reports them as press and release events by id. Registering turns a key name into
 * a keycode and a modifier mask, grabs that pair and records it in two maps that mirror each
 * other. take_events drains the connection, finds presses through the grab map and pairs releases
 * with them through the keys noted as held. The descriptor from fd() lets a caller wait for input
 * between calls.
 */
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <array>
#include <cstdlib>
#include <map>
#include <utility>

#include "key_codes.hpp"
#include "platform/hotkeys.hpp"
#include "platform/x_error_trap.hpp"

namespace platform {

using hotkeys_detail::key_code_at;
using hotkeys_detail::key_code_index;

namespace {

// The modifiers that tell hotkeys apart, the same three that modifier_mask can set. Event states
// are cut down to them before the lookup, so a lock key that is on does not hide a match.
constexpr unsigned int COMBINATION_MASK = ControlMask | Mod1Mask | ShiftMask;

unsigned int modifier_mask(HotkeyModifiers modifiers) {
    return (modifiers.control ? ControlMask : 0U) | (modifiers.alt ? Mod1Mask : 0U) |
           (modifiers.shift ? ShiftMask : 0U);
}

// The modifier bit that Num Lock sets in this keymap (Mod2 on almost every system).
unsigned int num_lock_mask(Display* display) {
    const KeyCode num_lock = XKeysymToKeycode(display, XK_Num_Lock);
    XModifierKeymap* map = XGetModifierMapping(display);
    unsigned int mask = Mod2Mask;
    // Keycode 0 means the keymap has no Num Lock. It also fills unused slots of the modifier map,
    // so searching for it would match an empty slot.
    if (map != nullptr && num_lock != 0) {
        for (int modifier = 0; modifier < 8; ++modifier) {
            for (int k = 0; k < map->max_keypermod; ++k) {
                // The map has 8 rows of max_keypermod keycodes, one row per modifier bit. A hit in
                // row 4 gives 1 << 4, which is Mod2Mask.
                if (map->modifiermap[modifier * map->max_keypermod + k] == num_lock) {
                    mask = 1U << modifier;
                }
            }
        }
    }
    if (map != nullptr) {
        XFreeModifiermap(map);
    }
    return mask;
}

}  // namespace

struct GlobalHotkeys::Impl {
    // Ordered by keycode and then mask, so that it can be a map key.
    struct Grab {
        KeyCode keycode;
        unsigned int mask;

        auto operator<=>(const Grab&) const = default;
    };

    Display* display = nullptr;
    Window root = None;
    unsigned int num_lock = Mod2Mask;
    // Holds the same pairs as by_grab, the other way round; an entry must be added to or removed
    // from both together.
    std::map<std::uint32_t, Grab> by_id;
    std::map<Grab, std::uint32_t> by_grab;
    // Keys down now, with the id their press was reported under.
    std::map<KeyCode, std::uint32_t> held;
    std::vector<HotkeyEvent> pending;

    ~Impl() {
        // Null when the display could not be opened, and then there is nothing to release.
        if (display == nullptr) {
            return;
        }
        {
            // The inner scope ends the trap while the connection is still open.
            XErrorTrap trap(display);
            for (const auto& [id, grab] : by_id) {
                ungrab(grab);
            }
        }
        XCloseDisplay(display);
    }

    // The combination as it is, and with Caps Lock, Num Lock or both on.
    std::array<unsigned int, 4> lock_variants() const {
        constexpr unsigned int caps = LockMask;
        // A grab matches the modifier state exactly, so each lock state needs its own. With Num
        // Lock on Mod2 (16) and Caps Lock as 2, the variants are 0, 2, 16 and 18.
        return {0U, caps, num_lock, caps | num_lock};
    }

    void grab(Grab g) const {
        for (unsigned int locks : lock_variants()) {
            XGrabKey(display, g.keycode, g.mask | locks, root, False, GrabModeAsync, GrabModeAsync);
        }
    }

    void ungrab(Grab g) const {
        for (unsigned int locks : lock_variants()) {
            XUngrabKey(display, g.keycode, g.mask | locks, root);
        }
    }

    void read_events() {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type != KeyPress && event.type != KeyRelease) {
                continue;
            }
            const auto keycode = static_cast<KeyCode>(event.xkey.keycode);
            if (event.type == KeyRelease) {
                // Matched by keycode alone, because the modifiers may be up before the key:
                // letting go of Control first must still end the hotkey. Releases of keys not
                // reported as pressed are dropped.
                if (auto it = held.find(keycode); it != held.end()) {
                    pending.push_back({it->second, false});
                    held.erase(it);
                }
                continue;
            }
            if (held.contains(keycode)) {
                continue;  // auto-repeat
            }
            const auto it = by_grab.find({keycode, event.xkey.state & COMBINATION_MASK});
            if (it == by_grab.end()) {
                continue;
            }
            held.emplace(keycode, it->second);
            pending.push_back({it->second, true});
        }
    }
};

bool is_key_code_name(std::string_view name) {
    return key_code_index(name).has_value();
}

std::uint32_t hotkey_id(HotkeyModifiers modifiers, std::string_view key_code) {
    // The low 3 bits hold the modifiers and the rest the table position plus one, so ids start at
    // 8: position 0 with Control and Shift gives 8 + 1 + 4 = 13. An unknown name gets the ids of
    // position 0, so check names beforehand, as register_hotkey does.
    const std::size_t index = key_code_index(key_code).value_or(0);
    return static_cast<std::uint32_t>(((index + 1) << 3) | (modifiers.control ? 1U : 0U) |
                                      (modifiers.alt ? 2U : 0U) | (modifiers.shift ? 4U : 0U));
}

Result<std::unique_ptr<GlobalHotkeys>> GlobalHotkeys::create(std::optional<std::string> display) {
    // A variable that is set but empty does not count as a Wayland session.
    if (const char* wayland = std::getenv("WAYLAND_DISPLAY"); wayland != nullptr && *wayland) {
        return fail(
            "a Wayland session: X grabs would see keys only while one of our windows "
            "has the focus");
    }
    const char* name = display ? display->c_str() : std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') {
        return fail("no X display (DISPLAY is not set)");
    }
    auto impl = std::make_unique<Impl>();
    impl->display = XOpenDisplay(name);
    if (impl->display == nullptr) {
        return fail(std::string("cannot open the X display ") + name);
    }
    impl->root = DefaultRootWindow(impl->display);
    impl->num_lock = num_lock_mask(impl->display);
    {
        // Without it a held key reaches us as release and press pairs, which cannot be told
        // from real presses; where the server lacks it, repeats come through.
        XErrorTrap trap(impl->display);
        Bool supported = False;
        XkbSetDetectableAutoRepeat(impl->display, True, &supported);
    }
    return std::unique_ptr<GlobalHotkeys>(new GlobalHotkeys(std::move(impl)));
}

GlobalHotkeys::GlobalHotkeys(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GlobalHotkeys::~GlobalHotkeys() = default;

Result<std::uint32_t> GlobalHotkeys::register_hotkey(HotkeyModifiers modifiers,
                                                     std::string_view key_code) {
    const auto index = key_code_index(key_code);
    if (!index) {
        return fail("unknown key code " + std::string(key_code));
    }
    const KeySym keysym = key_code_at(*index).keysym;
    if (keysym == NoSymbol) {
        return fail("no X key for " + std::string(key_code));
    }
    const KeyCode keycode = XKeysymToKeycode(impl_->display, keysym);
    if (keycode == 0) {
        return fail("the keyboard map has no key for " + std::string(key_code));
    }
    const std::uint32_t id = hotkey_id(modifiers, key_code);
    const Impl::Grab grab{keycode, modifier_mask(modifiers)};
    // Both maps are checked because two key names may lead to the same keycode, and X would let
    // one client grab it twice without an error.
    if (impl_->by_id.contains(id) || impl_->by_grab.contains(grab)) {
        return fail("this combination is already registered");
    }
    XErrorTrap trap(impl_->display);
    impl_->grab(grab);
    // Grab requests have no reply, so a refusal shows up only here. One refused variant fails the
    // whole registration, since the hotkey would otherwise work only in some lock states.
    if (auto error = trap.take()) {
        // Only our own variants go: an ungrab never touches another client's grab.
        impl_->ungrab(grab);
        if (error->code == BadAccess) {
            return fail("another program holds this combination (" + error->text + ")");
        }
        return fail("X refused the grab (" + error->text + ")");
    }
    impl_->by_id.emplace(id, grab);
    impl_->by_grab.emplace(grab, id);
    return id;
}

Result<void> GlobalHotkeys::unregister_hotkey(std::uint32_t id) {
    const auto it = impl_->by_id.find(id);
    if (it == impl_->by_id.end()) {
        return fail("hotkey " + std::to_string(id) + " is not registered");
    }
    XErrorTrap trap(impl_->display);
    impl_->ungrab(it->second);
    const auto error = trap.take();
    // The records go even when X reports an error, so the id is free again either way. by_id is
    // erased last because `it` still supplies the grab, and clearing held means that a key still
    // down sends no release for this id.
    impl_->by_grab.erase(it->second);
    std::erase_if(impl_->held, [id](const auto& key) { return key.second == id; });
    impl_->by_id.erase(it);
    if (error) {
        return fail("X refused the ungrab (" + error->text + ")");
    }
    return {};
}

int GlobalHotkeys::fd() const {
    // Xlib may already have queued events while waiting for another reply, and the descriptor does
    // not signal those again.
    return ConnectionNumber(impl_->display);
}

std::vector<HotkeyEvent> GlobalHotkeys::take_events() {
    impl_->read_events();
    return std::exchange(impl_->pending, {});
}

}  // namespace platform
