/*
 * Cleans display names and stores them in a fixed-size block as a length byte followed by the
 * name. Text is split into characters that remember their byte offsets, so trimming and filtering
 * work on code points but copy the original bytes. Both sanitize_name and encode_user_data cut
 * through truncate_name, which steps back to a character boundary. Decoding checks the length and
 * the UTF-8 before it builds a string.
 */
#include "protocol/user_data.hpp"

#include <algorithm>

namespace protocol {
namespace {

// One character of a name: its code point, or none for a byte that starts no valid
// UTF-8 sequence (such a byte counts as one character of its own).
struct Character {
    std::size_t offset;
    std::size_t length;
    std::optional<char32_t> code_point;
};

Character character_at(std::string_view text, std::size_t offset) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[offset + i]); };
    const std::uint8_t lead = byte(0);
    std::size_t length = 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
    }
    // A sequence that is cut off or malformed gives up just its first byte, and the bytes after it
    // are judged on their own. E2 82 at the end of the text becomes two characters without a code
    // point.
    if (length == 1 || offset + length > text.size() ||
        !is_valid_utf8(text.substr(offset, length))) {
        return {offset, 1, lead < 0x80 ? std::optional<char32_t>(lead) : std::nullopt};
    }
    // The mask keeps the payload bits of the lead byte: five, four or three for lengths 2, 3 and
    // 4. For C3 A9, 0xC3 & 0x1F is 3, and (3 << 6) | 0x29 gives U+00E9.
    char32_t cp = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        cp = (cp << 6) | (byte(i) & 0x3F);
    }
    return {offset, length, cp};
}

// These are the code points with the Unicode White_Space property. The zero-width space U+200B is
// not one of them, so trimming leaves it in place.
bool is_white_space(std::optional<char32_t> c) {
    if (!c) {
        return false;
    }
    const char32_t v = *c;
    return (v >= 0x09 && v <= 0x0D) || v == 0x20 || v == 0x85 || v == 0xA0 || v == 0x1680 ||
           (v >= 0x2000 && v <= 0x200A) || v == 0x2028 || v == 0x2029 || v == 0x202F ||
           v == 0x205F || v == 0x3000;
}

bool is_control(std::optional<char32_t> c) {
    return c && (*c <= 0x1F || (*c >= 0x7F && *c <= 0x9F));
}

std::vector<Character> characters(std::string_view text) {
    std::vector<Character> out;
    for (std::size_t offset = 0; offset < text.size();) {
        out.push_back(character_at(text, offset));
        offset += out.back().length;
    }
    return out;
}

}  // namespace

std::string truncate_name(std::string_view name, std::size_t max_bytes) {
    if (name.size() <= max_bytes) {
        return std::string(name);
    }
    // name[cut] is the first byte left out, and it must not be a continuation byte. Cutting 61 C3
    // A9 to two bytes finds A9, steps back to C3 and returns the single byte 61. A limit of zero
    // gives an empty name.
    for (std::size_t cut = max_bytes; cut >= 1; --cut) {
        const auto byte = static_cast<std::uint8_t>(name[cut]);
        if (byte < 0x80 || byte > 0xBF) {
            return std::string(name.substr(0, cut));
        }
    }
    return {};
}

// Returns a view into text, so the caller must keep that text alive.
std::string_view trim_white_space(std::string_view text) {
    const std::vector<Character> chars = characters(text);
    std::size_t first = 0;
    std::size_t last = chars.size();
    while (first < last && is_white_space(chars[first].code_point)) {
        ++first;
    }
    while (last > first && is_white_space(chars[last - 1].code_point)) {
        --last;
    }
    if (first == last) {
        return {};
    }
    const std::size_t begin = chars[first].offset;
    return text.substr(begin, chars[last - 1].offset + chars[last - 1].length - begin);
}

// A tab is both white space and a control character: it is trimmed at the ends and deleted inside,
// so "A\tB" becomes "AB". The size limit comes last so that removed characters do not use it up.
std::string sanitize_name(std::string_view name) {
    const std::string_view trimmed = trim_white_space(name);
    std::string kept;
    for (const Character& c : characters(trimmed)) {
        if (!is_control(c.code_point)) {
            kept.append(trimmed.substr(c.offset, c.length));
        }
    }
    return truncate_name(kept, MAX_NAME_BYTES);
}

UserData encode_user_data(std::string_view name) {
    const std::string cut = truncate_name(name, MAX_NAME_BYTES);
    // Zero-filled first, so the bytes after the name have a fixed value. "Bob" gives 3, 42 6F 62
    // and then zeros.
    UserData data{};
    data[0] = static_cast<std::uint8_t>(cut.size());
    std::copy(cut.begin(), cut.end(), data.begin() + 1);
    return data;
}

std::optional<std::string> decode_user_data(ByteView user_data) {
    if (user_data.empty()) {
        return std::nullopt;
    }
    const std::size_t length = user_data[0];
    // The subtraction cannot wrap because empty input has already returned. A length of zero
    // counts as no name, and bytes beyond the stated length are ignored.
    if (length < 1 || length > MAX_NAME_BYTES || length > user_data.size() - 1) {
        return std::nullopt;
    }
    const ByteView name = user_data.subspan(1, length);
    if (!is_valid_utf8(name)) {
        return std::nullopt;
    }
    return std::string(name.begin(), name.end());
}

}  // namespace protocol
