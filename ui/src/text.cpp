/*
 * Escapes plain text for FLTK labels, where '@' starts a symbol, '&' marks a shortcut and '/'
 * splits a menu path.
 */
#include "ui/text.hpp"

namespace ui {

std::string label_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        out += c;
        if (c == '@') {
            out += '@';
        }
    }
    return out;
}

std::string button_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        out += c;
        if (c == '@' || c == '&') {
            out += c;
        }
    }
    return out;
}

std::string menu_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A leading underscore would ask FLTK for a divider line. Every slash is escaped, so only
        // index 0 can start an item: "_a/b" becomes "\_a\/b".
        if (c == '/' || c == '\\' || (c == '_' && i == 0)) {
            out += '\\';
        }
        out += c;
        if (c == '@' || c == '&') {
            out += c;
        }
    }
    return out;
}

}  // namespace ui
