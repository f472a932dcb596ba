/*
 * Feeds JSON texts to the settings reader and compares the whole result, either a complete
 * Settings or a rejection. An accepted case is described by a change applied to the defaults, so
 * members missing from the text are checked as well. Separate tests pin the default values
 * themselves, the order of modifiers in a key combination, and the handling of extremely deep
 * nesting.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <functional>
#include <optional>
#include <string>

#include "client/config/settings_file.hpp"

namespace client::config {
namespace {

using Change = std::function<void(Settings&)>;

struct Case {
    const char* name;
    std::string text;
    std::optional<Change> expected;  // none: the file is rejected
};

// Must stay above CASES: objects in one source file are initialized in the order they are defined,
// and the table copies this function.
const Change UNCHANGED = [](Settings&) {};
const std::nullopt_t REJECTED = std::nullopt;

// The rest of a valid audio record after "input". Its gate_threshold is 0.01 rather than the
// default 0.005, so cases built with it must expect that change too.
constexpr const char* AUDIO_TAIL = R"("output": {"gain": 1}, "gate_threshold": 0.01)";

// The width is pasted in as raw JSON, so a case can supply null or 1e3 as well as a plain number.
// The height equals the default 700, which leaves the width as the sole difference.
std::string window(const std::string& width) {
    return R"({"window": {"width": )" + width + R"(, "height": 700}})";
}

// The gain is raw JSON too, so text has to bring its own quotes, as in "\"1\"".
std::string input_gain(const std::string& gain) {
    return R"({"audio": {"input": {"gain": )" + gain + "}, " + AUDIO_TAIL + "}}";
}

// A broken rule rejects the whole text; there is no partial result. Null counts as missing for
// optional members but is refused for required ones. Whole-number members need integer notation
// within 32 bits, so 1000.0 and 1e3 fail although their value is whole, while 2147483647 passes
// and 2147483648 does not.
const Case CASES[] = {
    {"empty object gives every default", "{}", UNCHANGED},
    {"white space around the value", " \t\r\n{}\r\n\t ", UNCHANGED},
    {"server with only an address has no token endpoint",
     R"({"server": {"address": "10.1.2.3:5000"}})",
     [](Settings& s) {
         // A given record replaces the default one as a whole, and its optional members stay
         // empty.
         s.server = {"10.1.2.3:5000", std::nullopt, std::nullopt};
     }},
    {"null token_url is the same as a missing one",
     R"({"server": {"address": "h:1", "token_url": null, "token_password": null}})",
     [](Settings& s) {
         s.server = {"h:1", std::nullopt, std::nullopt};
     }},
    {"audio without gate_threshold", R"({"audio": {"input": {"gain": 1}, "output": {"gain": 1}}})",
     REJECTED},
    {"input without gain",
     R"({"audio": {"input": {"device": "Mic"}, )" + std::string(AUDIO_TAIL) + "}}", REJECTED},
    {"gain 2 is read as 2.0", input_gain("2"),
     [](Settings& s) {
         s.audio.input.gain = 2.0F;
         s.audio.gate_threshold = 0.01F;
     }},
    {"gain beyond the float range stays finite", input_gain("1e39"),
     [](Settings& s) {
         // 1e39 is above the largest float, about 3.4e38, and a plain conversion could give
         // infinity. The reader limits it to the largest finite value, keeping the sign.
         s.audio.input.gain = FLT_MAX;
         s.audio.gate_threshold = 0.01F;
     }},
    {"negative gain beyond the float range stays finite", input_gain("-1e39"),
     [](Settings& s) {
         s.audio.input.gain = -FLT_MAX;
         s.audio.gate_threshold = 0.01F;
     }},
    {"gain as text", input_gain("\"1\""), REJECTED},
    {"a container where a number belongs", input_gain("[1]"), REJECTED},
    {"unknown members at the root and in window are skipped",
     R"({"theme": {"deep": [[[[{"a": 1, "a": 2}]]]]}, "window": {"width": 800, "height": 600,
        "theme": "dark"}})",
     [](Settings& s) {
         // The repeated "a" lies inside a skipped value and is tolerated, whereas a repeated
         // unknown name at the root is rejected further down.
         s.window = {800, 600, std::nullopt, std::nullopt};
     }},
    {"negative window position", R"({"window": {"width": 1, "height": 2, "x": -1920, "y": -8}})",
     [](Settings& s) {
         // Negative positions are valid, since a monitor can lie to the left of or above the main
         // one.
         s.window = {1, 2, -1920, -8};
     }},
    {"width 1000.5", window("1000.5"), REJECTED},
    {"width 1000.0", window("1000.0"), REJECTED},
    {"width 1e3", window("1e3"), REJECTED},
    {"width 2147483647", window("2147483647"), [](Settings& s) { s.window.width = 2147483647; }},
    {"width -2147483648", window("-2147483648"),
     [](Settings& s) { s.window.width = -2147483647 - 1; }},
    {"width 2147483648", window("2147483648"), REJECTED},
    {"width 18446744073709551616", window("18446744073709551616"), REJECTED},
    {"width null", window("null"), REJECTED},
    {"required record null", R"({"window": null})", REJECTED},
    {"required text null", R"({"user": {"nickname": null}})", REJECTED},
    {"user without nickname", R"({"user": {}})", REJECTED},
    {"unknown keybind action", R"({"keybinds": [{"action": "toggle_video", "bind": "F1"}]})",
     REJECTED},
    {"push_to_talk and an empty bind are kept",
     R"({"keybinds": [{"bind": "", "action": "push_to_talk"}]})",
     [](Settings& s) {
         // The list from the file replaces the three default key bindings instead of adding to
         // them.
         s.keybinds = {{KeybindAction::PushToTalk, ""}};
     }},
    {"an empty keybind list", R"({"keybinds": []})", [](Settings& s) { s.keybinds.clear(); }},
    {"keybind entry without bind", R"({"keybinds": [{"action": "toggle_mute"}]})", REJECTED},
    {"duplicate at the root", R"({"user": {"nickname": "a"}, "user": {"nickname": "b"}})",
     REJECTED},
    {"duplicate unknown member at the root", R"({"theme": 1, "theme": 1})", REJECTED},
    {"duplicate in a sub-record", R"({"window": {"width": 1, "height": 2, "width": 1}})", REJECTED},
    {"duplicate inside a keybind entry",
     R"({"keybinds": [{"action": "toggle_mute", "bind": "F1", "action": "toggle_mute"}]})",
     REJECTED},
    {"duplicate inside a peer entry",
     R"({"peer_settings": {"bob": {"volume": 1, "is_muted": false, "volume": 2}}})", REJECTED},
    {"a repeated peer name: the later entry wins",
     R"({"peer_settings": {"bob": {"volume": 0.5, "is_muted": false},
                           "Bob": {"volume": 0.25, "is_muted": false},
                           "bob": {"volume": 1.5, "is_muted": true}}})",
     [](Settings& s) {
         // Peer names are data rather than record members, so repeating one is allowed and the
         // last entry counts: "bob" ends with 1.5 and muted, not 0.5. Names differ by case, so
         // "Bob" stays separate.
         s.peer_settings = {{"bob", {1.5F, true}}, {"Bob", {0.25F, false}}};
     }},
    {"is_muted as a number", R"({"peer_settings": {"bob": {"volume": 1, "is_muted": 1}}})",
     REJECTED},
    {"language", R"({"language": "pt-BR"})", [](Settings& s) { s.language = "pt-BR"; }},
    {"language null", R"({"language": null})", UNCHANGED},
    {"language as a number", R"({"language": 5})", REJECTED},
    {"escapes and non-ASCII text",
     R"({"user": {"nickname": "a\"\\\/\b\f\n\r\t\u0001\u00e9\ud83c\udfa7 é"}})",
     [](Settings& s) { s.user.nickname = "a\"\\/\b\f\n\r\t\x01\u00e9\U0001F3A7 \u00e9"; }},
    {"a byte that is not UTF-8", "{\"user\": {\"nickname\": \"\xff\"}}", REJECTED},
    {"a byte that is not UTF-8 in an unknown member", "{\"theme\": \"\xc3\"}", REJECTED},
    {"a lone surrogate escape", R"({"user": {"nickname": "\ud800"}})", REJECTED},
    {"a byte-order mark", "\xEF\xBB\xBF{}", REJECTED},
    {"trailing text", "{} x", REJECTED},
    {"two JSON values", "{}{}", REJECTED},
    {"a comment", "{/* no */}", REJECTED},
    {"form feed as white space", "{}\f", REJECTED},
    {"the root is not an object", "[]", REJECTED},
    {"an empty file", "", REJECTED},
    {"cut short", R"({"user": {"nickname": "a")", REJECTED},
};

TEST(ReadSettingsText, FollowsTheReadingRules) {
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        const std::optional<Settings> read = read_settings_text(c.text);
        if (!c.expected) {
            EXPECT_FALSE(read.has_value());
            // A rejected text has no settings to compare, so the loop goes on to the next case.
            continue;
        }
        ASSERT_TRUE(read.has_value());
        // Starts from fresh defaults for each case, so that a change from one case cannot leak
        // into the next.
        Settings expected = default_settings();
        (*c.expected)(expected);
        EXPECT_EQ(*read, expected);
    }
}

// The table above builds its expectations from default_settings() and so would not notice a
// changed default. Here the values are written out.
TEST(ReadSettingsText, DefaultsAreTheRecordsDocumentedValues) {
    const Settings s = default_settings();
    EXPECT_EQ(s.user.nickname, "");
    EXPECT_EQ(s.server.address, "127.0.0.1:5000");
    EXPECT_EQ(s.server.token_url, std::nullopt);
    EXPECT_FALSE(s.server.token_password);
    EXPECT_EQ(s.audio.gate_threshold, 0.005F);
    EXPECT_EQ(s.window.width, 1000);
    EXPECT_EQ(s.window.height, 700);
    // The comparison covers the order of the bindings as well as their contents.
    EXPECT_EQ(s.keybinds, (std::vector<KeybindEntry>{{KeybindAction::ToggleMute, "F7"},
                                                     {KeybindAction::ToggleDeafen, "F8"},
                                                     {KeybindAction::ToggleScreenShare, "F9"}}));
    EXPECT_TRUE(s.peer_settings.empty());
    EXPECT_FALSE(s.language);
}

// Modifiers come out as Ctrl, Alt, Shift, followed by the key, so one combination has one spelling
// and can be compared as text.
TEST(FormatKeyCombo, PutsModifiersInTheirFixedOrder) {
    struct Row {
        bool ctrl, alt, shift;
        const char* key;
        const char* combo;
    };
    const Row rows[] = {
        {false, false, false, "F7", "F7"},
        {true, false, true, "KeyM", "Ctrl+Shift+KeyM"},
        {true, true, true, "Digit1", "Ctrl+Alt+Shift+Digit1"},
        {false, true, false, "ArrowLeft", "Alt+ArrowLeft"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(format_key_combo(row.ctrl, row.alt, row.shift, row.key), row.combo);
    }
}

}  // namespace
}  // namespace client::config

namespace client::config {
namespace {

// A parser that called itself for each level could run out of stack at 200,000 levels. Skipping
// must therefore work without recursion, even for members the settings do not use.
TEST(ReadSettingsText, DeeplyNestedUnknownValuesAreSkippedWithoutRecursion) {
    const std::size_t depth = 200'000;
    const std::string nested = std::string(depth, '[') + std::string(depth, ']');
    EXPECT_EQ(read_settings_text(R"({"theme": )" + nested + "}"), default_settings());
    // Without its first bracket the value has one closing bracket too many. Skipped values are
    // still checked for correct JSON, so the text is rejected.
    EXPECT_FALSE(read_settings_text(R"({"theme": )" + nested.substr(1) + "}"));
}

}  // namespace
}  // namespace client::config
