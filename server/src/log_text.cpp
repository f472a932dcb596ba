/*
 * Copies the text byte by byte into a new string and swaps control bytes for printable escapes,
 * stepping over two bytes when a C1 control's UTF-8 pair is replaced.
 */
#include "log_text.hpp"

#include <cstdio>

namespace server {
namespace {

void append_hex_escape(std::string& out, const char* prefix, unsigned value, int digits) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%s%0*X", prefix, digits, value);
    out += buffer;
}

}  // namespace

std::string escape_log_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\r') {
            out += "\\r";
        } else if (byte == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            append_hex_escape(out, "\\x", byte, 2);
        } else if (byte == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // U+0080..U+009F in UTF-8: C1 controls, CSI (U+009B) among them.
            append_hex_escape(out, "\\u", static_cast<unsigned char>(text[i + 1]), 4);
            // The second byte went into the escape already; without this step it would also be
            // copied raw.
            ++i;
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out;
}

}  // namespace server
