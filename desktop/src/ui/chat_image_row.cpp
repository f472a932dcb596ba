/*
 * Builds the chat row that shows a picture under its header, and answers clicks on it. One shared
 * state holds the header, the PNG bytes and the decoded picture: the widget draws from it, and the
 * relayout function returned with the widget refits it to a new width. Layout has to run before
 * the widget is made, because it sets the size that the row's height, frame and hit test use.
 * Opening and saving need the PNG bytes, which can be released while the row goes on drawing its
 * decoded picture.
 */
#include "ui/chat_image_row.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <utility>

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Native_File_Chooser.H>
#include <FL/fl_ask.H>
#include <FL/fl_draw.H>

#include "platform/log.hpp"
#include "ui/widgets/palette.hpp"

namespace desktop::chat {

namespace {

namespace palette = ui::widgets::palette;

constexpr int HEADER_HEIGHT = 23;

spdlog::logger& log() {
    return platform::logger("tavrune::ui::chat_view");
}

// Once the PNG is gone there is nothing to open or save.
bool say_if_unavailable(const ImageRowState& state) {
    if (state.has_png()) {
        return false;
    }
    // FLTK applies this title to the next dialog only, so it is set right before the message.
    fl_message_title("Image");
    fl_message("%s", "This picture is no longer available.");
    return true;
}

void open_image(const ImageRowState& state) {
    if (!say_if_unavailable(state)) {
        open_image_window(state.sender, state.png);
    }
}

void save_image(const ImageRowState& state) {
    if (say_if_unavailable(state)) {
        return;
    }
    // FLTK's own chooser: its loop keeps the application's checks and timers running, which
    // the GTK one stops.
    Fl::option(Fl::OPTION_FNFC_USES_GTK, false);
    Fl_Native_File_Chooser chooser(Fl_Native_File_Chooser::BROWSE_SAVE_FILE);
    chooser.options(Fl_Native_File_Chooser::SAVEAS_CONFIRM);
    chooser.filter("PNG image\t*.png");
    const std::string suggested = suggested_save_name(state.sender);
    chooser.preset_file(suggested.c_str());
    // Zero means a file was picked; a cancelled chooser gives 1 and a failed one -1, and both
    // leave without writing.
    if (chooser.show() != 0 || !chooser.filename() || !*chooser.filename()) {
        return;
    }
    const auto path = with_png_extension(chooser.filename());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) {
        out.write(reinterpret_cast<const char*>(state.png.data()),
                  std::streamsize(state.png.size()));
        // Closing flushes the last buffered bytes, so a late write error shows in the stream's
        // state before the test below. A file that could not be opened fails that same test.
        out.close();
    }
    if (!out) {
        log().warn("Failed to save image: {}: {}", path.string(), std::strerror(errno));
    }
}

class ImageRow : public Fl_Box {
  public:
    ImageRow(std::shared_ptr<ImageRowState> state, int w, int h)
        : Fl_Box(0, 0, w, h), state_(std::move(state)) {
        box(FL_FLAT_BOX);
        color(palette::PANEL);
    }

    void draw() override {
        draw_box();
        draw_pieces(state_->header_pieces, x(), y());
        if (state_->shown) {
            state_->shown->draw(x() + TEXT_INSET, y() + HEADER_HEIGHT);
        }
        // The frame lies one pixel outside the picture: a width of 200 gives a 202-pixel rectangle
        // starting at x() + 9.
        fl_color(palette::METER_FRAME);
        fl_rect(x() + TEXT_INSET - 1, y() + HEADER_HEIGHT - 1, state_->shown_size.width + 2,
                state_->shown_size.height + 2);
    }

    int handle(int event) override {
        const auto handled = handle_pointer(
            *this, event, [this](int x, int y) { return state_->in_picture(*this, x, y); },
            [this] { return press(); });
        return handled ? *handled : Fl_Box::handle(event);
    }

  private:
    int press() {
        // The popup runs its own event loop, in which this row may be deleted. The local pointer
        // keeps the state alive, and nothing after the popup touches `this`.
        const auto state = state_;
        if (Fl::event_button() == FL_RIGHT_MOUSE) {
            static const auto menu = menu_of({"Open image", "Save image…"});
            const Fl_Menu_Item* items = menu.data();
            const Fl_Menu_Item* chosen = items->popup(Fl::event_x(), Fl::event_y());
            if (chosen == &items[0]) {
                open_image(*state);
            } else if (chosen == &items[1]) {
                save_image(*state);
            }
            return 1;
        }
        if (state->in_picture(*this, Fl::event_x(), Fl::event_y())) {
            open_image(*state);
            return 1;
        }
        return 0;
    }

    std::shared_ptr<ImageRowState> state_;
};

}  // namespace

void ImageRowState::layout(int row_width) {
    header_pieces = wrap_lines(header, row_width - 2 * TEXT_INSET, measure_text).pieces;
    shown_size = image_row_fit(original, row_width);
    shown_is_copy = shown_size != PixelSize{largest.width, largest.height};
    // At exactly the largest size the image draws from `largest.pixels`, which Fl_RGB_Image does
    // not copy, so that buffer must stay unchanged as long as `shown` uses it. A different size
    // gets its own scaled pixels: 200 by 150 adds 120000 bytes to held_bytes().
    if (!shown_is_copy) {
        shown =
            std::make_unique<Fl_RGB_Image>(largest.pixels.data(), largest.width, largest.height, 4);
    } else {
        shown = ui::to_fl_image(ui::scale_bilinear(largest, shown_size.width, shown_size.height));
    }
    info->picture = shown_size;
}

bool ImageRowState::in_picture(const Fl_Widget& row, int px, int py) const {
    const int left = row.x() + TEXT_INSET, top = row.y() + HEADER_HEIGHT;
    return px >= left && px <= left + shown_size.width && py >= top &&
           py <= top + shown_size.height;
}

BuiltRow build_image_row(std::shared_ptr<ImageRowState> state, int row_width) {
    state->layout(row_width);
    // A picture 150 pixels high gives a row of 150 + 23 + 4 = 177; the relayout below must use the
    // same sum.
    auto* widget = new ImageRow(state, row_width, state->shown_size.height + HEADER_HEIGHT + 4);
    auto relayout = [state, widget](int w) {
        state->layout(w);
        widget->size(w, state->shown_size.height + HEADER_HEIGHT + 4);
        return state->shown_size.height + HEADER_HEIGHT + 4;
    };
    return {widget, std::move(relayout), widget->h()};
}

}  // namespace desktop::chat
