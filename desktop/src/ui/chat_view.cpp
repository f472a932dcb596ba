#include "desktop/ui/chat_view.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <unordered_map>

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Menu_Item.H>
#include <FL/Fl_Native_File_Chooser.H>
#include <FL/Fl_Pack.H>
#include <FL/fl_ask.H>
#include <FL/fl_draw.H>
#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/open_link.hpp"
#include "ui/dump.hpp"
#include "ui/emoji.hpp"
#include "ui/png.hpp"
#include "ui/widgets/palette.hpp"

namespace desktop::chat {

namespace {

namespace palette = ui::widgets::palette;

constexpr int TEXT_INSET = 10;
constexpr int MIN_ROW_WIDTH = 60;
constexpr int FOLLOW_DISTANCE = 40;
constexpr int HEADER_HEIGHT = 23;
// Wide enough that the picture bound is the largest one.
constexpr int WIDEST_ROW = 380;

spdlog::logger& log() {
    return platform::logger("tavrune::ui::chat_view");
}

struct Look {
    Fl_Font font;
    int size;
    Fl_Color colour;
};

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

std::string clock_prefix() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M", &local);
    return fmt::format("[{}] ", text);
}

// fl_draw with a length draws the text as it is: no '@' symbols, no '&' shortcuts.
void draw_pieces(const std::vector<LayoutPiece>& pieces, int row_x, int row_y) {
    for (const auto& piece : pieces) {
        const int left = row_x + piece.x + TEXT_INSET;
        if (piece.is_emoji && draw_emoji_cached(piece.text, left, row_y + piece.y + 4)) {
            continue;
        }
        const Look l = look(piece.style);
        fl_font(l.font, l.size);
        fl_color(l.colour);
        const int baseline = row_y + piece.y + 20 - fl_descent();
        fl_draw(piece.text.data(), int(piece.text.size()), left, baseline);
        if (piece.style == TextStyle::Link) {
            fl_xyline(left, baseline + 2, left + piece.width);
        }
    }
}

void set_cursor(Fl_Widget& widget, Fl_Cursor cursor) {
    if (Fl_Window* window = widget.window()) {
        window->cursor(cursor);
    }
}

void copy_to_clipboard(const std::string& text) {
    Fl::copy(text.data(), int(text.size()), 1);
}

// A popup menu of fixed labels, ending with the empty terminator item.
template <std::size_t N>
std::array<Fl_Menu_Item, N + 1> menu_of(const char* const (&labels)[N]) {
    std::array<Fl_Menu_Item, N + 1> items{};
    for (std::size_t i = 0; i < N; ++i) {
        items[i].text = labels[i];
    }
    return items;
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

    int handle(int event) override {
        switch (event) {
            case FL_ENTER:
            case FL_MOVE:
                set_cursor(*this, link_at(*state_, *this, Fl::event_x(), Fl::event_y())
                                      ? FL_CURSOR_HAND
                                      : FL_CURSOR_DEFAULT);
                return 1;
            case FL_LEAVE:
                set_cursor(*this, FL_CURSOR_DEFAULT);
                return 1;
            case FL_PUSH:
                return press();
            default:
                return Fl_Box::handle(event);
        }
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
        return 0;
    }

    std::shared_ptr<TextRowState> state_;
};

struct ImageRowState {
    std::vector<MessageSegment> header;
    std::vector<LayoutPiece> header_pieces;
    std::vector<std::uint8_t> png;
    std::string sender;
    PixelSize original;
    // The picture at the largest size a row shows it; smaller rows scale from it.
    ui::RgbaImage largest;
    std::unique_ptr<Fl_RGB_Image> shown;
    PixelSize shown_size;
    bool shown_is_copy = false;  // else it draws from `largest` itself
    std::shared_ptr<RowInfo> info;

    void layout(int row_width) {
        header_pieces = wrap_lines(header, row_width - 2 * TEXT_INSET, measure_text).pieces;
        shown_size = image_row_fit(original, row_width);
        shown_is_copy = shown_size != PixelSize{largest.width, largest.height};
        if (!shown_is_copy) {
            shown = std::make_unique<Fl_RGB_Image>(largest.pixels.data(), largest.width,
                                                   largest.height, 4);
        } else {
            shown =
                ui::to_fl_image(ui::scale_bilinear(largest, shown_size.width, shown_size.height));
        }
        info->picture = shown_size;
    }

    bool has_png() const { return !png.empty(); }
    void release_png() {
        std::vector<std::uint8_t>().swap(png);
        info->original = false;
    }
    std::size_t held_bytes() const {
        const std::size_t copy =
            shown_is_copy ? std::size_t(shown_size.width) * std::size_t(shown_size.height) * 4 : 0;
        return png.capacity() + largest.pixels.capacity() + copy;
    }

    bool in_picture(const Fl_Widget& row, int px, int py) const {
        const int left = row.x() + TEXT_INSET, top = row.y() + HEADER_HEIGHT;
        return px >= left && px <= left + shown_size.width && py >= top &&
               py <= top + shown_size.height;
    }
};

// Once the PNG is gone there is nothing to open or save.
bool say_if_unavailable(const ImageRowState& state) {
    if (state.has_png()) {
        return false;
    }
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
    if (chooser.show() != 0 || !chooser.filename() || !*chooser.filename()) {
        return;
    }
    const auto path = with_png_extension(chooser.filename());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) {
        out.write(reinterpret_cast<const char*>(state.png.data()),
                  std::streamsize(state.png.size()));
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
        fl_color(palette::METER_FRAME);
        fl_rect(x() + TEXT_INSET - 1, y() + HEADER_HEIGHT - 1, state_->shown_size.width + 2,
                state_->shown_size.height + 2);
    }

    int handle(int event) override {
        switch (event) {
            case FL_ENTER:
            case FL_MOVE:
                set_cursor(*this, state_->in_picture(*this, Fl::event_x(), Fl::event_y())
                                      ? FL_CURSOR_HAND
                                      : FL_CURSOR_DEFAULT);
                return 1;
            case FL_LEAVE:
                set_cursor(*this, FL_CURSOR_DEFAULT);
                return 1;
            case FL_PUSH:
                return press();
            default:
                return Fl_Box::handle(event);
        }
    }

  private:
    int press() {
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

class ImageWindow : public Fl_Double_Window {
  public:
    ImageWindow(PixelSize size, const std::string& title, std::optional<ui::RgbaImage> picture)
        : Fl_Double_Window(size.width, size.height), picture_(std::move(picture)) {
        copy_label(title.c_str());
        color(palette::WINDOW_BG);
        box_ = new Fl_Box(0, 0, size.width, size.height);
        end();
        resizable(box_);
        callback([](Fl_Widget* self, void*) {
            self->hide();
            Fl::delete_widget(self);
        });
        rescale();
    }

    void resize(int x, int y, int w, int h) override {
        const bool resized = w != this->w() || h != this->h();
        Fl_Double_Window::resize(x, y, w, h);
        if (resized) {
            rescale();
        }
    }

  private:
    void rescale() {
        if (!picture_) {
            return;
        }
        const double scale =
            std::min(double(box_->w()) / picture_->width, double(box_->h()) / picture_->height);
        const int w = std::max(int(picture_->width * scale), 1);
        const int h = std::max(int(picture_->height * scale), 1);
        shown_ = ui::to_fl_image(ui::scale_bilinear(*picture_, w, h));
        box_->image(shown_.get());
        redraw();
    }

    std::optional<ui::RgbaImage> picture_;
    std::unique_ptr<Fl_RGB_Image> shown_;
    Fl_Box* box_ = nullptr;
};

class ChatScroll;

}  // namespace

struct ChatView::State {
    ChatScroll* scroll = nullptr;
    Fl_Pack* pack = nullptr;
    std::vector<ChatRow> rows;
    // The image rows' states, oldest first, beside their widgets.
    std::vector<std::pair<const Fl_Widget*, std::shared_ptr<ImageRowState>>> pictures;

    int row_width() const;
    int rows_height() const {
        int sum = 0;
        for (const auto& row : rows) {
            sum += row.height + ROW_SPACING;
        }
        return sum;
    }
    void relayout();
    std::size_t picture_bytes() const {
        std::size_t held = 0;
        for (const auto& [widget, picture] : pictures) {
            held += picture->held_bytes();
        }
        return held;
    }
    void bound_pictures();
};

namespace {

class ChatScroll : public Fl_Scroll {
  public:
    ChatScroll(int x, int y, int w, int h, std::shared_ptr<ChatView::State> state)
        : Fl_Scroll(x, y, w, h), state_(std::move(state)) {}
    ~ChatScroll() override {
        // The rows' widgets go with this scroll area; the view keeps nothing of them.
        state_->rows.clear();
        state_->pictures.clear();
        state_->scroll = nullptr;
        state_->pack = nullptr;
    }

    void resize(int x, int y, int w, int h) override {
        Fl_Scroll::resize(x, y, w, h);
        state_->relayout();
    }

    const ChatView::State& state() const { return *state_; }

  private:
    std::shared_ptr<ChatView::State> state_;
};

const ChatScroll* find_chat_scroll(const Fl_Group& group) {
    for (int i = 0; i < group.children(); ++i) {
        Fl_Widget* child = group.child(i);
        if (const auto* scroll = dynamic_cast<const ChatScroll*>(child)) {
            return scroll;
        }
        if (const Fl_Group* inner = child->as_group()) {
            if (const auto* found = find_chat_scroll(*inner)) {
                return found;
            }
        }
    }
    return nullptr;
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
    static const bool registered = [] {
        ui::add_window_dump_hook([](const Fl_Window& window, nlohmann::json& record) {
            const ChatScroll* scroll = find_chat_scroll(window);
            if (!scroll) {
                return;
            }
            auto rows = nlohmann::json::array();
            for (const auto& row : scroll->state().rows) {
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

struct BuiltRow {
    Fl_Widget* widget;
    std::function<int(int)> relayout;
    int height;
};

BuiltRow build_text_row(std::vector<MessageSegment> segments, std::string message, int row_width) {
    auto state = std::make_shared<TextRowState>();
    state->segments = std::move(segments);
    state->message = std::move(message);
    auto layout = wrap_lines(state->segments, row_width - 2 * TEXT_INSET, measure_text);
    state->pieces = std::move(layout.pieces);
    auto* widget = new TextRow(state, row_width, layout.height + 6);
    auto relayout = [state, widget](int width) {
        auto fresh = wrap_lines(state->segments, width - 2 * TEXT_INSET, measure_text);
        state->pieces = std::move(fresh.pieces);
        widget->size(width, fresh.height + 6);
        return fresh.height + 6;
    };
    return {widget, std::move(relayout), layout.height + 6};
}

}  // namespace

int ChatView::State::row_width() const {
    if (!scroll) {
        return MIN_ROW_WIDTH;
    }
    return std::max(scroll->w() - Fl::scrollbar_size() - 4, MIN_ROW_WIDTH);
}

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
    if (!found->second) {
        return false;
    }
    found->second->draw(x, y, EMOJI_SIZE, EMOJI_SIZE);
    return true;
}

ChatView::ChatView(int x, int y, int w, int h) : state_(std::make_shared<State>()) {
    register_chat_dump();
    auto* scroll = new ChatScroll(x, y, w, h, state_);
    scroll->type(Fl_Scroll::VERTICAL);
    scroll->box(FL_BORDER_BOX);
    scroll->color(palette::PANEL);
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
    const PixelSize largest = image_row_fit(state->original, WIDEST_ROW);
    state->largest = ui::scale_bilinear(*decoded, largest.width, largest.height);
    decoded = platform::fail("released");  // the full decode is not kept past this point
    state->info = std::make_shared<RowInfo>(RowInfo{RowInfo::Kind::Image, state->sender, {}});
    const int width = row_width();
    state->layout(width);
    auto* widget = new ImageRow(state, width, state->shown_size.height + HEADER_HEIGHT + 4);
    auto relayout = [state, widget](int w) {
        state->layout(w);
        widget->size(w, state->shown_size.height + HEADER_HEIGHT + 4);
        return state->shown_size.height + HEADER_HEIGHT + 4;
    };
    state_->pictures.emplace_back(widget, state);
    append_row(widget, std::move(relayout), widget->h(), state->info);
    state_->bound_pictures();
}

void ChatView::append_row(Fl_Widget* widget, std::function<int(int)> relayout, int height,
                          std::shared_ptr<const RowInfo> info) {
    State& s = *state_;
    if (!s.scroll) {
        delete widget;
        return;
    }
    const int visible = s.scroll->h();
    const int before = s.rows_height();
    const bool follow =
        before <= visible || s.scroll->yposition() >= before - visible - FOLLOW_DISTANCE;
    s.pack->add(widget);
    s.rows.push_back({widget, std::move(relayout), height, std::move(info)});
    if (s.rows.size() > MAX_ROWS) {
        Fl_Widget* oldest = s.rows.front().widget;
        std::erase_if(s.pictures, [&](const auto& picture) { return picture.first == oldest; });
        s.pack->remove(oldest);
        // Deferred: the row may be inside its own event handling (a popup menu's loop).
        Fl::delete_widget(oldest);
        s.rows.erase(s.rows.begin());
    }
    const int sum = s.rows_height();
    s.pack->resize(s.scroll->x(),
                   s.scroll->y() + Fl::box_dy(s.scroll->box()) - s.scroll->yposition(),
                   s.row_width(), std::max(sum, 1));
    if (follow) {
        // Rows that all fit stay at the top: the 4 px beyond the end would bring the bar.
        s.scroll->scroll_to(0, sum <= visible ? 0 : std::max(sum - visible + 4, 0));
    }
    s.scroll->redraw();
}

Fl_Window* open_image_window(std::string_view sender, std::span<const std::uint8_t> png) {
    std::optional<ui::RgbaImage> picture;
    PixelSize original{1, 1};
    if (auto decoded = ui::decode_png(png)) {
        original = {decoded->width, decoded->height};
        picture = std::move(decoded).value();
    }
    int x = 0, y = 0, w = 0, h = 0;
    Fl::screen_work_area(x, y, w, h, 0);
    const PixelSize size = image_window_size(original, {w, h});
    auto* window = new ImageWindow(size, fmt::format("{} — image", sender), std::move(picture));
    window->show();
    return window;
}

}  // namespace desktop::chat
