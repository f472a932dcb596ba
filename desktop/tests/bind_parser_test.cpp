#include <gtest/gtest.h>

#include "desktop/hotkeys.hpp"

namespace desktop {
namespace {

using client::config::KeybindAction;

TEST(ParseBind, ModifiersInAnyOrderAndCaseAroundOneKeyName) {
    struct Row {
        const char* bind;
        BindParts parts;
    };
    const Row rows[] = {
        {"F7", {{}, "F7"}},
        {"ctrl+shift+KeyM", {{.control = true, .shift = true}, "KeyM"}},
        {"Shift + Ctrl + KeyM", {{.control = true, .shift = true}, "KeyM"}},
        {"CONTROL+shift+KeyM", {{.control = true, .shift = true}, "KeyM"}},
        {"KeyM+Ctrl+Ctrl", {{.control = true}, "KeyM"}},
        {"Alt+F5", {{.alt = true}, "F5"}},
        // Unicode white space (a no-break space and an ideographic space) is trimmed too.
        {"\u00a0Alt\u3000+ Digit1\t", {{.alt = true}, "Digit1"}},
        // The case of the key name is kept, so that a wrong one is refused later.
        {"Ctrl+keym", {{.control = true}, "keym"}},
        // The last non-modifier part wins, an empty one included.
        {"Win+KeyA", {{}, "KeyA"}},
        {"Ctrl+", {{.control = true}, ""}},
        {"KeyA+", {{}, ""}},
        {"Ctrl+Shift", {{.control = true, .shift = true}, std::nullopt}},
        {"alt", {{.alt = true}, std::nullopt}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(parse_bind(row.bind), row.parts) << row.bind;
    }
}

TEST(ActionDisplayNames, AreTheLogNames) {
    EXPECT_EQ(action_display_name(KeybindAction::ToggleMute), "Toggle Mute");
    EXPECT_EQ(action_display_name(KeybindAction::ToggleDeafen), "Toggle Deafen");
    EXPECT_EQ(action_display_name(KeybindAction::ToggleScreenShare), "Toggle Screen Share");
    EXPECT_EQ(action_display_name(KeybindAction::PushToTalk), "Push to talk");
}

TEST(HotkeyRegistry, WithoutAFacilityRegistersNothing) {
    HotkeyRegistry registry;
    register_hotkeys(registry, client::config::default_keybinds());
    EXPECT_FALSE(registry.has_facility());
    EXPECT_FALSE(registry.fd());
    EXPECT_TRUE(registry.registered().empty());
    EXPECT_TRUE(registry.take_pressed_actions().empty());
}

}  // namespace
}  // namespace desktop
