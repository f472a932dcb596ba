/*
 * Builds a chat history as an FLTK scroll area holding a vertical pack of row widgets. The add
 * methods turn text or a PNG into a built row and hand it to append_row, which records it, drops
 * the oldest row past the limit and decides whether the view follows the end. The state is shared
 * with the scroll area, and its rows vector must stay in step with the pack's children, since the
 * pack's height is summed from the vector. Image rows are also listed apart, so that their PNG
 * bytes can be released when the total grows too large.
 */
#include "desktop/ui/chat_view.hpp"

#include <algorithm>
#include <ctime>
#include <optional>

#include <FL/Fl.H>
#include <FL/Fl_Pack.H>
#include <fmt/format.h>

#include "ui/chat_image_row.hpp"
#include "ui/chat_scroll.hpp"
#include "ui/chat_text_row.hpp"
#include "ui/chat_view_state.hpp"
#include "ui/dump.hpp"
#include "ui/emoji.hpp"
#include "ui/png.hpp"
#include "ui/widgets/palette.hpp"

namespace desktop::chat {

namespace {

namespace palette = ui::widgets::palette;

constexpr int MIN_ROW_WIDTH = 60;
// Distance in pixels from the end within which a new row still pulls the view down.
constexpr int FOLLOW_DISTANCE = 40;
// Wide enough that the picture bound is the largest one.
constexpr int WIDEST_ROW = 380;

// Takes the local time at which the row is added, for example "[09:05] ", and not a time carried
// by the message.
std::string clock_prefix() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M", &local);
    return fmt::format("[{}] ", text);
}

const char* kind_name(RowInfo::Kind kind) {
    switch (kind) {
        case RowInfo::Kind::Message:
            return "message";
        case RowInfo::Kind::Image:
            return "image";
        case RowInfo::Kind::System:
            break;
    }
    return "system";
}

void register_chat_dump() {
    // The static initialiser runs once per process, so a second view adds no second hook; the hook
    // finds the right view from the window it is given.
    static const bool registered = [] {
        ui::add_window_dump_hook([](const Fl_Window& window, nlohmann::json& record) {
            const ChatView::State* state = find_chat_state(window);
            if (!state) {
                return;
            }
            auto rows = nlohmann::json::array();
            for (const auto& row : state->rows) {
                nlohmann::json entry{{"kind", kind_name(row.info->kind)}, {"text", row.info->text}};
                if (row.info->kind == RowInfo::Kind::Image) {
                    entry["w"] = row.info->picture.width;
                    entry["h"] = row.info->picture.height;
                    entry["original"] = row.info->original;
                }
                rows.push_back(std::move(entry));
            }
            record["chat"] = std::move(rows);
        });
        return true;
    }();
    (void)registered;
}

}  // namespace

int ChatView::State::row_width() const {
    if (!scroll) {
        return MIN_ROW_WIDTH;
    }
    // The scrollbar's width is taken off whether or not the bar shows, so its appearance does not
    // change the wrapping. An area 300 px wide with a 16 px bar gives 280.
    return std::max(scroll->w() - Fl::scrollbar_size() - 4, MIN_ROW_WIDTH);
}

// Each row reports its height at the new width before the pack is resized, because the pack's
// height is their sum. The pack keeps its y, which carries the current scroll offset.
void ChatView::State::relayout() {
    if (!scroll) {
        return;
    }
    const int width = row_width();
    for (auto& row : rows) {
        row.height = row.relayout(width);
    }
    pack->resize(scroll->x(), pack->y(), width, std::max(rows_height(), 1));
    scroll->redraw();
}

// Releases PNG bytes from the oldest picture onwards until the total is within the bound. The loop
// stops short of the newest picture, so that one keeps its bytes even if it exceeds the bound
// alone.
void ChatView::State::bound_pictures() {
    std::size_t held = picture_bytes();
    for (std::size_t i = 0; i + 1 < pictures.size() && held > PICTURE_MEMORY_BOUND; ++i) {
        ImageRowState& picture = *pictures[i].second;
        if (picture.has_png()) {
            held -= picture.png.capacity();
            picture.release_png();
        }
    }
}

ChatView::ChatView(int x, int y, int w, int h) : state_(std::make_shared<State>()) {
    register_chat_dump();
    auto* scroll = make_chat_scroll(x, y, w, h, state_);
    scroll->type(Fl_Scroll::VERTICAL);
    scroll->box(FL_BORDER_BOX);
    scroll->color(palette::PANEL);
    // Set before the pack is built: row_width() reads it and would fall back to MIN_ROW_WIDTH
    // while it is null.
    state_->scroll = scroll;
    // Rows start below the border: one pixel above it would make the area scroll at once.
    auto* pack = new Fl_Pack(x, y + Fl::box_dy(FL_BORDER_BOX), state_->row_width(), 1);
    pack->type(Fl_Pack::VERTICAL);
    pack->spacing(ROW_SPACING);
    pack->end();
    scroll->end();
    state_->pack = pack;
}

Fl_Scroll& ChatView::scroll() {
    return *state_->scroll;
}

const std::vector<ChatRow>& ChatView::rows() const {
    return state_->rows;
}

int ChatView::row_width() const {
    return state_->row_width();
}

void ChatView::relayout() {
    state_->relayout();
}

std::size_t ChatView::picture_bytes() const {
    return state_->picture_bytes();
}

void ChatView::add_text_row(std::string_view text) {
    if (!state_->scroll) {
        return;
    }
    auto built =
        build_text_row(segment_message(text, TextStyle::System), std::string(text), row_width());
    append_row(built.widget, std::move(built.relayout), built.height,
               std::make_shared<RowInfo>(RowInfo{RowInfo::Kind::System, std::string(text), {}}));
}

void ChatView::add_message_row(std::string_view sender, std::string_view text) {
    if (!state_->scroll) {
        return;
    }
    std::string expanded = ui::emoji::expand_shortcodes(text);
    std::vector<MessageSegment> segments{
        {clock_prefix(), std::nullopt, TextStyle::Time},
        {fmt::format("{}: ", sender), std::nullopt, TextStyle::Name}};
    for (auto& segment : segment_message(expanded, TextStyle::Text)) {
        segments.push_back(std::move(segment));
    }
    // The record copies the text before it is moved into the row on the next line, so both hold
    // the same text with shortcodes already expanded.
    auto info = std::make_shared<RowInfo>(RowInfo{RowInfo::Kind::Message, expanded, {}});
    auto built = build_text_row(std::move(segments), std::move(expanded), row_width());
    append_row(built.widget, std::move(built.relayout), built.height, std::move(info));
}

void ChatView::add_image_row(std::string_view sender, std::span<const std::uint8_t> png) {
    if (!state_->scroll) {
        return;
    }
    // The safe loader refuses declared sizes past its caps before decoding anything.
    auto decoded = ui::decode_png(png);
    if (!decoded) {
        add_text_row(fmt::format("{} sent an image that could not be displayed", sender));
        return;
    }
    auto state = std::make_shared<ImageRowState>();
    state->header = {{clock_prefix(), std::nullopt, TextStyle::Time},
                     {fmt::format("{}:", sender), std::nullopt, TextStyle::Name}};
    state->png.assign(png.begin(), png.end());
    state->sender = std::string(sender);
    state->original = {decoded->width, decoded->height};
    // The picture is scaled once to the size it has in the widest row, and this copy is what stays
    // of the decoded pixels, beside the PNG bytes.
    const PixelSize largest = image_row_fit(state->original, WIDEST_ROW);
    state->largest = ui::scale_bilinear(*decoded, largest.width, largest.height);
    decoded = platform::fail("released");  // the full decode is not kept past this point
    state->info = std::make_shared<RowInfo>(RowInfo{RowInfo::Kind::Image, state->sender, {}});
    auto built = build_image_row(state, row_width());
    // Listed before append_row, which looks up a dropped row's picture by its widget pointer. The
    // memory bound is applied last, when a picture dropped with its row no longer counts.
    state_->pictures.emplace_back(built.widget, state);
    append_row(built.widget, std::move(built.relayout), built.height, state->info);
    state_->bound_pictures();
}

// Takes ownership of the widget: it goes to the pack, or is deleted here when there is no scroll
// area.
void ChatView::append_row(Fl_Widget* widget, std::function<int(int)> relayout, int height,
                          std::shared_ptr<const RowInfo> info) {
    State& s = *state_;
    if (!s.scroll) {
        delete widget;
        return;
    }
    const int visible = s.scroll->h();
    const int before = s.rows_height();
    // Decided from the heights before the new row is added, as afterwards a reader at the end
    // would seem to have scrolled up. With 500 px of rows in a 300 px area, the view follows from
    // position 160 onwards.
    const bool follow =
        before <= visible || s.scroll->yposition() >= before - visible - FOLLOW_DISTANCE;
    s.pack->add(widget);
    s.rows.push_back({widget, std::move(relayout), height, std::move(info)});
    // Checked after each addition, so removing one row is enough to return to MAX_ROWS. Removing a
    // widget from the pack only detaches it, hence the separate deletion.
    if (s.rows.size() > MAX_ROWS) {
        Fl_Widget* oldest = s.rows.front().widget;
        std::erase_if(s.pictures, [&](const auto& picture) { return picture.first == oldest; });
        s.pack->remove(oldest);
        // Deferred: the row may be inside its own event handling (a popup menu's loop).
        Fl::delete_widget(oldest);
        s.rows.erase(s.rows.begin());
    }
    const int sum = s.rows_height();
    // FLTK scrolls by moving the children, so the pack's y has to include the current offset;
    // without it the content would jump back to the top.
    s.pack->resize(s.scroll->x(),
                   s.scroll->y() + Fl::box_dy(s.scroll->box()) - s.scroll->yposition(),
                   s.row_width(), std::max(sum, 1));
    if (follow) {
        // Rows that all fit stay at the top: the 4 px beyond the end would bring the bar.
        s.scroll->scroll_to(0, sum <= visible ? 0 : std::max(sum - visible + 4, 0));
    }
    s.scroll->redraw();
}

}  // namespace desktop::chat
