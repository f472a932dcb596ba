/*
 * Turns a response body of unknown content into text fit to show: valid UTF-8, on one line and of
 * limited length. The body is decoded one code point at a time, control characters become spaces,
 * and the result is encoded again until the limit is reached.
 */
#include <cstdint>
#include <string>

#include "token_request.hpp"

namespace client::network {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The code point at text[at] and its length; a malformed sequence is one replaced byte.
std::pair<char32_t, std::size_t> decode_one(const std::string& text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(at);
    if (lead < 0x80) {
        return {lead, 1};
    }
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    // C0 and C1 are left out as lead bytes, because they could only encode values below 0x80 in
    // two bytes.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return {kReplacement, 1};
    }
    if (at + length > text.size()) {
        return {kReplacement, 1};
    }
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC. On a bad
    // byte only the lead is consumed, so decoding resumes at the very next byte.
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            return {kReplacement, 1};
        }
        value = (value << 6) | (byte(at + i) & 0x3F);
    }
    // Rejects overlong forms, such as E0 80 80 for zero, as well as surrogates and values past the
    // Unicode range.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return {kReplacement, 1};
    }
    return {value, length};
}

void append_utf8(char32_t c, std::string& out) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Includes the C1 range and the line and paragraph separators U+2028 and U+2029, which can also
// break a line.
bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

}  // namespace

std::string displayable_body(const std::string& body) {
    std::string out;
    for (std::size_t at = 0; at < body.size();) {
        auto [c, length] = decode_one(body, at);
        at += length;
        if (is_control(c)) {
            c = U' ';
        }
        std::string encoded;
        append_utf8(c, encoded);
        // Measured on the encoded form, since a replaced byte grows to three. Stopping before the
        // append means a character is never cut in half.
        if (out.size() + encoded.size() > kMaxShownBodyBytes) {
            break;
        }
        out += encoded;
    }
    return out;
}

}  // namespace client::network
