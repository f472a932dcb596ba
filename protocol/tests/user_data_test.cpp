/*
 * Checks how display names are cleaned, shortened and stored in a fixed-size user data block.
 * Cleaning trims whitespace at the ends, then removes control characters, then cuts to 32 bytes,
 * and several cases exist just to pin that order. The block holds a length byte, the name and zero
 * fill; decoding gives no name when the length or the text is unusable.
 */
#include "protocol/user_data.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace protocol {
namespace {

TEST(SanitizeName, Cases) {
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    // Trimming happens once, before controls are removed, so a space hidden behind a control
    // survives. The cut comes last and may expose a space at the end. Literals are split after
    // some hex escapes because a following B or b would be read as another hex digit.
    const std::vector<Case> cases = {
        {"spaces around", "  Alice  ", "Alice"},
        {"only spaces and controls", " \t\x01\x7F \n", ""},
        {"control uncovers a space", std::string(" \x01 Bob"), " Bob"},
        {"no-break space at the ends",
         "\xC2\xA0"
         "Bob\xC2\xA0",
         "Bob"},
        {"zero-width space stays",
         "\xE2\x80\x8B"
         "Bob\xE2\x80\x8B",
         "\xE2\x80\x8B"
         "Bob\xE2\x80\x8B"},
        {"NEL trimmed at an end",
         "\xC2\x85"
         "Bob",
         "Bob"},
        {"NEL removed inside",
         "Bo\xC2\x85"
         "b",
         "Bob"},
        {"C1 control removed",
         "A\xC2\x9F"
         "B",
         "AB"},
        {"ideographic space trimmed",
         "\xE3\x80\x80"
         "Ann\xE3\x80\x80",
         "Ann"},
        {"NUL inside removed", std::string("Al\0ice", 6), "Alice"},
        {"inner spaces stay", "Mary Ann", "Mary Ann"},
        {"cut may leave a trailing space", std::string(31, 'a') + " b", std::string(31, 'a') + " "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitize_name(c.input), c.expected) << c.name;
    }
}

TEST(SanitizeName, KeepsBytesThatAreNotUtf8) {
    // Bytes that are not valid UTF-8 pass through, while the spaces around them are still trimmed.
    EXPECT_EQ(sanitize_name(" A\xFF"
                            "B "),
              "A\xFF"
              "B");
}

TEST(TruncateName, CutsAtCharacterBoundaries) {
    const std::string forty(40, 'x');
    EXPECT_EQ(truncate_name(forty, 32), forty.substr(0, 32));
    // The limit counts bytes. Here 31 + 2 = 33, and cutting at 32 would split the last character,
    // so the cut moves back to 31.
    EXPECT_EQ(truncate_name(std::string(31, 'x') + "\xC3\xA9", 32), std::string(31, 'x'));
    // The 33rd byte begins a character: the cut lands exactly on 32 bytes.
    const std::string boundary = std::string(32, 'x') + "\xC3\xA9";
    EXPECT_EQ(truncate_name(boundary, 32), std::string(32, 'x'));
    EXPECT_EQ(truncate_name("short", 32), "short");
    EXPECT_EQ(truncate_name(std::string(32, 'y'), 32), std::string(32, 'y'));
    // No boundary at any cut position.
    EXPECT_EQ(truncate_name("\xF0\x9F\x98\x80", 3), "");
    EXPECT_EQ(truncate_name("a\xF0\x9F\x98\x80", 3), "a");
}

TEST(UserData, ExactBytes) {
    const UserData empty = encode_user_data("");
    EXPECT_EQ(empty, UserData{});

    const UserData bob = encode_user_data("Bob");
    UserData expected{};
    expected[0] = 3;
    expected[1] = 0x42;
    expected[2] = 0x6F;
    expected[3] = 0x62;
    EXPECT_EQ(bob, expected);

    const UserData long_name = encode_user_data(std::string(40, 'z'));
    // The length byte records the 32 bytes kept, not the 40 given, and the byte after them stays
    // zero.
    EXPECT_EQ(long_name[0], 32);
    EXPECT_EQ(long_name[32], 'z');
    EXPECT_EQ(long_name[33], 0);
}

TEST(UserData, DecodeNameBack) {
    EXPECT_EQ(decode_user_data(encode_user_data("Bob")), "Bob");
    EXPECT_EQ(decode_user_data(encode_user_data(std::string(32, 'q'))), std::string(32, 'q'));
    // A length of zero means no name, so an empty name does not come back as an empty string.
    EXPECT_FALSE(decode_user_data(encode_user_data("")).has_value());

    UserData too_long{};
    too_long[0] = 33;
    EXPECT_FALSE(decode_user_data(too_long).has_value());

    UserData not_utf8{};
    not_utf8[0] = 1;
    not_utf8[1] = 0xFF;
    EXPECT_FALSE(decode_user_data(not_utf8).has_value());

    const Bytes shorter = {5, 'a', 'b'};
    // The length byte claims 5 but two bytes follow, so the decoder must check it against the
    // input size. Empty input has no length byte to read.
    EXPECT_FALSE(decode_user_data(shorter).has_value());
    EXPECT_FALSE(decode_user_data(ByteView()).has_value());
}

}  // namespace
}  // namespace protocol
