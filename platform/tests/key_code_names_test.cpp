/*
 * Pins down two functions of the hotkey interface: is_key_code_name must accept exact,
 * case-sensitive names and nothing close to them, and hotkey_id must give each tried pair of
 * modifiers and key its own id.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/hotkeys.hpp"

namespace platform {
namespace {

TEST(KeyCodeNames, AreTheW3CCodeNamesSpelledExactly) {
    for (const char* name :
         {"KeyA", "KeyZ", "Digit0", "F1", "F24", "F25", "F35", "NumpadEnter", "Enter", "ArrowLeft",
          "BrowserBack", "MediaPlayPause", "Backquote", "AudioVolumeMute", "IntlBackslash"}) {
        EXPECT_TRUE(is_key_code_name(name)) << name;
    }
    for (const char* name : {"", "keym", "KEYM", "Key", "F0", "F36", "Win", "Ctrl", " F7", "F7 ",
                             "Numpad", "Return"}) {
        EXPECT_FALSE(is_key_code_name(name)) << name;
    }
}

TEST(HotkeyIds, OneIdPerCombination) {
    const char* keys[] = {"F7", "F8", "KeyM", "Digit1", "NumpadEnter", "Enter", "MediaRewind"};
    std::set<std::uint32_t> ids;
    int combinations = 0;
    for (const char* key : keys) {
        for (int bits = 0; bits < 8; ++bits) {
            // Bits 0, 1 and 2 each switch one modifier, so bits = 5 sets the first and third.
            const HotkeyModifiers m{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0};
            ids.insert(hotkey_id(m, key));
            EXPECT_EQ(hotkey_id(m, key), hotkey_id(m, std::string(key))) << key;
            ++combinations;
        }
    }
    // Two equal ids would shrink the set below the count of 7 * 8 = 56.
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(combinations));
}

}  // namespace
}  // namespace platform
