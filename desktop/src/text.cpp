/*
 * Trims, repairs and validates UTF-8 text one code point at a time. The three public functions
 * share one strict decoder and differ in what they do when it refuses a byte: keep it as
 * non-space, replace it, or report failure.
 */
#include "desktop/text.hpp"

#include <cstdint>
#include <optional>

namespace desktop {
namespace {

struct Decoded {
    char32_t code = 0;
    std::size_t length = 0;
};

// One code point at the start of `text`, or none for an invalid sequence.
std::optional<Decoded> decode(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    // Reads the first byte unchecked, so text must not be empty; the callers loop only while bytes
    // remain.
    const std::uint8_t lead = byte(0);
    if (lead < 0x80) {
        return Decoded{lead, 1};
    }
    std::size_t length = 0;
    char32_t code = 0;
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        code = lead & 0x1F;
        minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        code = lead & 0x0F;
        minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        code = lead & 0x07;
        minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    if (text.size() < length) {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return std::nullopt;
        }
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        code = (code << 6) | (byte(i) & 0x3F);
    }
    // Refuses overlong forms (C0 80 gives 0, below 0x80), values past the Unicode range and
    // surrogates.
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return std::nullopt;
    }
    return Decoded{code, length};
}

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trim(std::string_view text) {
    // Forward pass: find the first and one past the last non-space code point.
    std::size_t start = text.size();
    std::size_t end = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto decoded = decode(text.substr(i));
        // An invalid byte counts as one non-space byte, so trimming never removes it.
        const std::size_t length = decoded ? decoded->length : 1;
        if (!decoded || !is_space(decoded->code)) {
            if (start == text.size()) {
                start = i;
            }
            end = i + length;
        }
        i += length;
    }
    // Still at its starting value: the text was empty or all space.
    if (start == text.size()) {
        return {};
    }
    return text.substr(start, end - start);
}

std::string valid_utf8(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (const auto decoded = decode(text.substr(i))) {
            result.append(text.substr(i, decoded->length));
            i += decoded->length;
        } else {
            // One U+FFFD for each refused byte, so the result can grow to three times the input.
            result.append("\xEF\xBF\xBD");
            ++i;
        }
    }
    return result;
}

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto decoded = decode(text.substr(i));
        if (!decoded) {
            return false;
        }
        i += decoded->length;
    }
    return true;
}

}  // namespace desktop
