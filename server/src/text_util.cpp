/*
 * Checks UTF-8 and trims Unicode white space from both ends of a text, working on bytes without
 * copying them. The validator tests every sequence in full, while the trimming helpers decode
 * without any checks and so depend on well-formed input. Text from outside therefore has to be
 * validated before it is trimmed.
 */
#include "text_util.hpp"

#include <cstdint>

namespace server {

// Walks the text one sequence at a time: the lead byte gives the length and first bits, and each
// further byte adds six. C3 A9 gives 0x03, then 0x03 << 6 | 0x29 = 0xE9. Empty text is valid.
bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<std::uint8_t>(text[i]);
        std::size_t length = 0;
        std::uint32_t value = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            value = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            value = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            value = lead & 0x07;
        } else {
            return false;
        }
        // Written as a subtraction, which cannot wrap because i is below the size here; it keeps
        // the loop below from reading past the end.
        if (text.size() - i < length) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<std::uint8_t>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            value = (value << 6) | (next & 0x3F);
        }
        // Smallest value that needs each length, indexed by length. C0 80 decodes to 0 in two
        // bytes, which is below 0x80, so this overlong form is refused, as are surrogates and
        // values above 0x10FFFF.
        static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (value < kSmallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

}  // namespace server

namespace server {
namespace {

bool is_white_space(std::uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Expects the lead byte of a valid sequence. Whatever matches no shorter pattern counts as 4, even
// a stray continuation byte.
std::size_t sequence_length(std::uint8_t lead) {
    if (lead < 0x80) {
        return 1;
    }
    if ((lead & 0xE0) == 0xC0) {
        return 2;
    }
    return (lead & 0xF0) == 0xE0 ? 3 : 4;
}

// Needs a length from 1 to 4 that fits inside the text, since the length indexes the mask table
// and nothing is checked here.
std::uint32_t decode_at(std::string_view text, std::size_t start, std::size_t length) {
    static constexpr std::uint8_t kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    std::uint32_t value = static_cast<std::uint8_t>(text[start]) & kLeadMask[length];
    for (std::size_t k = 1; k < length; ++k) {
        value = (value << 6) | (static_cast<std::uint8_t>(text[start + k]) & 0x3F);
    }
    return value;
}

}  // namespace

// Returns a part of the caller's buffer, so the result is valid only as long as that buffer. Text
// made up of white space alone comes back empty.
std::string_view trim_unicode_space(std::string_view text) {
    while (!text.empty()) {
        const std::size_t length = sequence_length(static_cast<std::uint8_t>(text.front()));
        if (length > text.size() || !is_white_space(decode_at(text, 0, length))) {
            break;
        }
        text.remove_prefix(length);
    }
    while (!text.empty()) {
        // Steps back over continuation bytes to the lead of the last character. For a text ending
        // in C2 A0 it stops at C2, decodes 0xA0, a no-break space, and removes both bytes. Valid
        // UTF-8 keeps this length within 4, as decode_at() requires.
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        if (!is_white_space(decode_at(text, start, text.size() - start))) {
            break;
        }
        text.remove_suffix(text.size() - start);
    }
    return text;
}

}  // namespace server
