/*
 * Tests the primitive encodings in both directions, using literal bytes so that a writer and
 * reader sharing the same mistake would still fail. Numbers carry seven bits per byte, lowest
 * group first, with the high bit set while more bytes follow. Byte strings and text have such a
 * number in front as their length. Several cases also check that a failed read leaves the input
 * where it was.
 */
#include "protocol/encoding.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace protocol {
namespace {

Bytes varint_bytes(std::uint64_t value) {
    Bytes out;
    write_varint(value, out);
    return out;
}

// 300 is 2 * 128 + 44, so it becomes 44 with the high bit set, 0xAC, and then 2. The largest value
// fills nine bytes with 63 bits and needs a tenth for the last one.
TEST(Varint, WritesShortestForm) {
    struct Case {
        std::uint64_t value;
        Bytes bytes;
    };
    const std::vector<Case> cases = {
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {300, {0xAC, 0x02}},
        {65'535, {0xFF, 0xFF, 0x03}},
        {UINT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(varint_bytes(c.value), c.bytes) << c.value;
        // read_varint shortens the view it is given, so an empty view afterwards shows that the
        // number was consumed to its last byte.
        ByteView view(c.bytes);
        auto read = read_varint(view);
        ASSERT_TRUE(read.ok()) << c.value;
        EXPECT_EQ(*read, c.value);
        EXPECT_TRUE(view.empty());
    }
}

TEST(Varint, ReaderByteCountLimits) {
    struct Case {
        const char* name;
        Bytes bytes;
        bool ok;
    };
    // Nine bytes that add no value but use up 63 bits, leaving room for a single bit in the tenth.
    // That is why a tenth byte of 1 is accepted and 2 is not. Longer forms than needed, such as 80
    // 00 for zero, are accepted by the reader.
    const Bytes nine_continuations(9, 0x80);
    auto with_tenth = [&](std::uint8_t last) {
        Bytes b = nine_continuations;
        b.push_back(last);
        return b;
    };
    const std::vector<Case> cases = {
        {"non-shortest zero", {0x80, 0x00}, true},
        {"tenth byte 1", with_tenth(0x01), true},
        {"tenth byte 2", with_tenth(0x02), false},
        {"tenth byte with continuation", with_tenth(0x80), false},
        {"input ends mid-number", {0x80, 0x80}, false},
        {"empty input", {}, false},
    };
    for (const auto& c : cases) {
        Cursor cursor(c.bytes);
        EXPECT_EQ(cursor.read_varint().ok(), c.ok) << c.name;
    }
}

TEST(Varint, FailureNamesTheCauseAndKeepsThePosition) {
    const Bytes ended = {0x80};
    ByteView view(ended);
    auto result = read_varint(view);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, INPUT_ENDED);
    // The lone byte is still there, so a failed read has taken nothing from the view.
    EXPECT_EQ(view.size(), 1U);

    Bytes too_long(9, 0xFF);
    too_long.push_back(0x02);
    ByteView long_view(too_long);
    auto bad = read_varint(long_view);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message, BAD_NUMBER);
}

TEST(Varint, U64AboveTwoToThe63) {
    Bytes bytes(9, 0x80);
    // The tenth byte is shifted by 63, which makes this exactly the top bit.
    bytes.push_back(0x01);
    Cursor cursor(bytes);
    auto value = cursor.read_varint();
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(*value, std::uint64_t{1} << 63);
}

// FF FF 03 is 16383 + 3 * 16384 = 65535, the largest 16-bit value, and a last byte of 04 goes past
// it. In the five-byte cases the last byte is shifted by 28, so 0F still fits in 32 bits and 10
// gives 2^32. The limit applies to the value, not to the number of bytes: 80 80 00 is a valid zero
// for both.
TEST(Varint, U16AndU32Limits) {
    struct Case {
        Bytes bytes;
        bool u16_ok;
        bool u32_ok;
    };
    const std::vector<Case> cases = {
        {{0xFF, 0xFF, 0x03}, true, true},
        {{0xFF, 0xFF, 0x04}, false, true},
        {{0x80, 0x80, 0x80, 0x80, 0x0F}, false, true},
        {{0x80, 0x80, 0x80, 0x80, 0x10}, false, false},
        {{0x80, 0x80, 0x00}, true, true},
    };
    for (const auto& c : cases) {
        // Each reader gets its own cursor, because a successful read moves it forward.
        Cursor a(c.bytes);
        Cursor b(c.bytes);
        EXPECT_EQ(a.read_u16().ok(), c.u16_ok);
        EXPECT_EQ(b.read_u32().ok(), c.u32_ok);
    }
    const Bytes max16 = {0xFF, 0xFF, 0x03};
    Cursor cursor(max16);
    EXPECT_EQ(*cursor.read_u16(), 65'535);
    const Bytes max32 = {0xFF, 0xFF, 0xFF, 0xFF, 0x0F};
    Cursor cursor32(max32);
    EXPECT_EQ(*cursor32.read_u32(), UINT32_MAX);
}

TEST(Primitives, BoolAcceptsOnlyZeroAndOne) {
    // An int counter is needed: an 8-bit one would wrap to 0 and never reach 256.
    for (int byte = 0; byte < 256; ++byte) {
        const Bytes bytes = {static_cast<std::uint8_t>(byte)};
        Cursor cursor(bytes);
        auto value = cursor.read_bool();
        EXPECT_EQ(value.ok(), byte <= 1) << byte;
        if (value.ok()) {
            EXPECT_EQ(*value, byte == 1);
        }
    }
}

TEST(Primitives, F32IsRawLittleEndianBits) {
    Bytes out;
    write_f32(1.0F, out);
    // 1.0F has the bit pattern 0x3F800000, written lowest byte first.
    EXPECT_EQ(out, (Bytes{0x00, 0x00, 0x80, 0x3F}));
    Cursor cursor(out);
    EXPECT_EQ(*cursor.read_f32(), 1.0F);
    const Bytes short_input = {0x00, 0x00, 0x80};
    Cursor short_cursor(short_input);
    EXPECT_FALSE(short_cursor.read_f32().ok());
}

TEST(Primitives, ByteStringLengthMustFitTheRest) {
    Bytes out;
    write_bytes(Bytes{1, 2, 3}, out);
    EXPECT_EQ(out, (Bytes{3, 1, 2, 3}));
    Cursor cursor(out);
    auto data = cursor.read_bytes();
    ASSERT_TRUE(data.ok());
    EXPECT_EQ(Bytes(data->begin(), data->end()), (Bytes{1, 2, 3}));

    const Bytes promises_more = {4, 1, 2, 3};
    Cursor short_cursor(promises_more);
    EXPECT_FALSE(short_cursor.read_bytes().ok());
    // All four bytes remain, so the length prefix is given back as well when the data behind it is
    // too short.
    EXPECT_EQ(short_cursor.remaining(), 4U);

    // A length near 2^64 must not wrap any bounds arithmetic.
    Bytes huge(9, 0xFF);
    // Completes the length 2^64 - 1, with a single data byte to follow.
    huge.push_back(0x01);
    huge.push_back(0xAA);
    Cursor huge_cursor(huge);
    EXPECT_FALSE(huge_cursor.read_bytes().ok());
}

TEST(Primitives, StringMustBeValidUtf8) {
    Bytes out;
    write_string("h\xC3\xA9", out);
    Cursor cursor(out);
    EXPECT_EQ(*cursor.read_string(), "h\xC3\xA9");

    // C3 announces a two-byte sequence, but 28 is no continuation byte. The length itself is
    // right, so only the text check can refuse this input.
    const Bytes bad = {2, 0xC3, 0x28};
    Cursor bad_cursor(bad);
    auto result = bad_cursor.read_string();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(bad_cursor.remaining(), 3U);
}

TEST(Utf8, StrictValidation) {
    struct Case {
        const char* name;
        std::string text;
        bool valid;
    };
    // The invalid cases each break a different rule: a stray continuation byte, code points
    // spelled with too many bytes, a surrogate, a value past the Unicode limit, a missing or wrong
    // later byte, and a byte that UTF-8 does not use. The highest code point sits next to the
    // first one beyond it, F4 8F against F4 90.
    const std::vector<Case> cases = {
        {"empty", "", true},
        {"ascii", "Bob", true},
        {"two-byte", "\xC3\xA9", true},
        {"three-byte", "\xE2\x82\xAC", true},
        {"four-byte", "\xF0\x9F\x93\xBA", true},
        {"highest code point", "\xF4\x8F\xBF\xBF", true},
        {"lone continuation", "\x80", false},
        {"overlong slash", "\xC0\xAF", false},
        {"overlong three-byte", "\xE0\x80\xAF", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"truncated sequence", "\xE2\x82", false},
        {"bad second continuation", "\xE2\x82\x41", false},
        {"byte 0xFF", "\xFF", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.name;
    }
}

}  // namespace
}  // namespace protocol
