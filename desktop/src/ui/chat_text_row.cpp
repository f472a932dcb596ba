/*
 * Builds the chat row for a text message, with links that can be clicked and a menu for copying.
 * The row's shared state keeps the segments, so a new width only needs them wrapped again, and the
 * resulting pieces serve both drawing and finding the link under the pointer. A press either opens
 * the link or, with the right button, shows a menu that depends on whether there is one.
 */
#include "ui/chat_text_row.hpp"

#include <memory>
#include <optional>
#include <utility>

#include <FL/Fl.H>
#include <FL/Fl_Box.H>

#include "desktop/ui/chat_view.hpp"
#include "platform/open_link.hpp"
#include "ui/widgets/palette.hpp"

namespace desktop::chat {

namespace {

namespace palette = ui::widgets::palette;

void copy_to_clipboard(const std::string& text) {
    // The last argument selects the clipboard rather than the selection buffer.
    Fl::copy(text.data(), int(text.size()), 1);
}

void open_address(const std::string& address) {
    // A missing or failing opener is not the chat's concern.
    (void)platform::open_link(address);
}

struct TextRowState {
    std::vector<MessageSegment> segments;
    std::vector<LayoutPiece> pieces;
    std::string message;
};

std::optional<std::string> link_at(const TextRowState& state, const Fl_Widget& row, int px,
                                   int py) {
    // Undoes the row's position and text inset, as pieces are stored relative to the text area. A
    // link wrapped over several lines has a piece on each, and they all carry the full address.
    const int dx = px - row.x() - TEXT_INSET;
    const int dy = py - row.y() - 3;
    for (const auto& piece : state.pieces) {
        if (piece.link && piece.x <= dx && dx <= piece.x + piece.width && piece.y <= dy &&
            dy <= piece.y + LINE_HEIGHT) {
            return piece.link;
        }
    }
    return std::nullopt;
}

class TextRow : public Fl_Box {
  public:
    TextRow(std::shared_ptr<TextRowState> state, int w, int h)
        : Fl_Box(0, 0, w, h), state_(std::move(state)) {
        box(FL_FLAT_BOX);
        color(palette::PANEL);
    }

    void draw() override {
        draw_box();
        draw_pieces(state_->pieces, x(), y());
    }

    // Events that the pointer helper leaves alone come back empty and go on to the box.
    int handle(int event) override {
        const auto handled = handle_pointer(
            *this, event,
            [this](int x, int y) { return link_at(*state_, *this, x, y).has_value(); },
            [this] { return press(); });
        return handled ? *handled : Fl_Box::handle(event);
    }

  private:
    int press() {
        // The menu runs its own loop, in which this row may fall out of the view: only
        // copies are used afterwards.
        const auto state = state_;
        const auto link = link_at(*state, *this, Fl::event_x(), Fl::event_y());
        if (Fl::event_button() == FL_RIGHT_MOUSE) {
            static const auto with_link = menu_of({"Copy message", "Copy link", "Open link"});
            static const auto without_link = menu_of({"Copy message"});
            // Without a link the array holds one label and its terminator, so the later tests
            // check `link` before they compare with items 1 and 2. A dismissed menu returns null
            // and matches none of them.
            const Fl_Menu_Item* items = link ? with_link.data() : without_link.data();
            const Fl_Menu_Item* chosen = items->popup(Fl::event_x(), Fl::event_y());
            if (chosen == &items[0]) {
                copy_to_clipboard(state->message);
            } else if (link && chosen == &items[1]) {
                copy_to_clipboard(*link);
            } else if (link && chosen == &items[2]) {
                open_address(*link);
            }
            return 1;
        }
        if (link) {
            open_address(*link);
            return 1;
        }
        // Zero tells FLTK that the press was not used, so it may offer it to other widgets.
        return 0;
    }

    std::shared_ptr<TextRowState> state_;
};

}  // namespace

BuiltRow build_text_row(std::vector<MessageSegment> segments, std::string message, int row_width) {
    auto state = std::make_shared<TextRowState>();
    state->segments = std::move(segments);
    state->message = std::move(message);
    // The inset is taken off both sides: a row of 300 leaves 280 for text.
    auto layout = wrap_lines(state->segments, row_width - 2 * TEXT_INSET, measure_text);
    state->pieces = std::move(layout.pieces);
    auto* widget = new TextRow(state, row_width, layout.height + 6);
    // The function shares ownership of the state but holds a bare widget pointer, so it must not
    // be called once the widget is deleted. It replaces the pieces and the widget's size together,
    // which keeps drawing and link lookup in step, and returns the new height.
    auto relayout = [state, widget](int width) {
        auto fresh = wrap_lines(state->segments, width - 2 * TEXT_INSET, measure_text);
        state->pieces = std::move(fresh.pieces);
        widget->size(width, fresh.height + 6);
        return fresh.height + 6;
    };
    return {widget, std::move(relayout), layout.height + 6};
}

}  // namespace desktop::chat
