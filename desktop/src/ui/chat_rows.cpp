/*
 * Draws and measures the text and emoji pieces that the chat's rows are made of. Measuring and
 * drawing take their font from the same style table, so the widths used to wrap a line match what
 * is later painted. Emoji pictures are rendered on first use and kept in a cache shared by all
 * callers.
 */
#include "ui/chat_rows.hpp"

#include <memory>
#include <string>
#include <unordered_map>

#include <FL/Fl_RGB_Image.H>
#include <FL/Fl_Window.H>
#include <FL/fl_draw.H>

#include "desktop/ui/chat_view.hpp"
#include "ui/emoji.hpp"
#include "ui/widgets/palette.hpp"

namespace desktop::chat {

namespace {

namespace palette = ui::widgets::palette;

struct Look {
    Fl_Font font;
    int size;
    Fl_Color colour;
};

// System leaves the switch for the final return, which also serves a value outside the
// enumeration.
Look look(TextStyle style) {
    switch (style) {
        case TextStyle::Time:
            return {FL_HELVETICA, 12, palette::HINT_GREY};
        case TextStyle::Name:
            return {FL_HELVETICA_BOLD, 13, palette::ACCENT_BLUE};
        case TextStyle::Text:
            return {FL_HELVETICA, 13, palette::DIM_TEXT};
        case TextStyle::Link:
            return {FL_HELVETICA, 13, palette::ACCENT_BLUE};
        case TextStyle::System:
            break;
    }
    return {FL_HELVETICA_ITALIC, 12, palette::HINT_GREY};
}

}  // namespace

// fl_draw with a length draws the text as it is: no '@' symbols, no '&' shortcuts.
void draw_pieces(const std::vector<LayoutPiece>& pieces, int row_x, int row_y) {
    for (const auto& piece : pieces) {
        const int left = row_x + piece.x + TEXT_INSET;
        // When no picture could be rendered, the emoji falls through and is drawn as ordinary text
        // in its piece's style.
        if (piece.is_emoji && draw_emoji_cached(piece.text, left, row_y + piece.y + 4)) {
            continue;
        }
        const Look l = look(piece.style);
        fl_font(l.font, l.size);
        fl_color(l.colour);
        // The baseline sits above a fixed bottom edge 20 pixels down: with a descent of 3 it is 17
        // below the piece's top.
        const int baseline = row_y + piece.y + 20 - fl_descent();
        fl_draw(piece.text.data(), int(piece.text.size()), left, baseline);
        if (piece.style == TextStyle::Link) {
            fl_xyline(left, baseline + 2, left + piece.width);
        }
    }
}

// A widget outside a window has no cursor to change, so the call then does nothing.
void set_cursor(Fl_Widget& widget, Fl_Cursor cursor) {
    if (Fl_Window* window = widget.window()) {
        window->cursor(cursor);
    }
}

double measure_text(std::string_view text, TextStyle style) {
    const Look l = look(style);
    fl_font(l.font, l.size);
    return fl_width(text.data(), int(text.size()));
}

bool draw_emoji_cached(std::string_view emoji, int x, int y) {
    static std::unordered_map<std::string, std::unique_ptr<Fl_RGB_Image>> pictures;
    auto found = pictures.find(std::string(emoji));
    if (found == pictures.end()) {
        found =
            pictures.emplace(std::string(emoji), ui::emoji::render_emoji(emoji, EMOJI_SIZE)).first;
    }
    // A failed rendering stays in the cache as a null entry, so it is not tried again at each
    // redraw.
    if (!found->second) {
        return false;
    }
    found->second->draw(x, y, EMOJI_SIZE, EMOJI_SIZE);
    return true;
}

}  // namespace desktop::chat
