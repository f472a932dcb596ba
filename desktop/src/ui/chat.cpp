/*
 * Builds the chat area and carries text from the input field to a posted SendChat message. The
 * field cleans itself of control characters and refreshes the byte counter on key and focus
 * events, and sends on Enter; the send button takes the same route. Before posting, the text is
 * stripped, trimmed and has its shortcodes expanded, and only then is its size checked. The emoji
 * picker is a separate window holding references to the field and counter, and a slot shared by
 * the field and the chat tracks it so that either can close it.
 */
#include "desktop/ui/chat.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Scroll.H>
#include <FL/Fl_Shared_Image.H>
#include <FL/Fl_Window.H>
#include <fmt/format.h>

#include "desktop/ui_message.hpp"
#include "i18n/i18n.hpp"
#include "ui/emoji.hpp"
#include "ui/widgets/builders.hpp"
#include "ui/widgets/flex.hpp"
#include "ui/widgets/palette.hpp"

namespace desktop::chat {

namespace {

namespace palette = ui::widgets::palette;
using ui::widgets::Flex;

constexpr int PICKER_W = 334;
constexpr int PICKER_H = 300;
// Nine columns of 34 make 306, the width of the category headers. With the left margin of 6 that
// leaves 22 of the 334 pixels for the scrollbar.
constexpr int PICKER_COLUMNS = 9;
constexpr int PICKER_PITCH = 34;
constexpr int PICKER_BUTTON = 32;
constexpr int PICKER_HEADER_H = 22;

// A control character's byte length at the start of `text`, 0 for anything else.
std::size_t control_length(std::string_view text) {
    // Reads the first byte unchecked, so text must not be empty.
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x20 || lead == 0x7F) {
        return 1;
    }
    // C2 80 to C2 9F encode U+0080 to U+009F, the second block of control characters.
    if (lead == 0xC2 && text.size() > 1) {
        const auto next = static_cast<unsigned char>(text[1]);
        if (next >= 0x80 && next <= 0x9F) {
            return 2;
        }
    }
    return 0;
}

std::string_view trim_white_space(std::string_view text) {
    // Relies on whitespace_length giving 0 for empty text, which is how the loop ends when
    // everything was white space.
    while (const std::size_t n = whitespace_length(text)) {
        text.remove_prefix(n);
    }
    // Moves past each character that is not white space, so it ends up behind the last one. Inner
    // spaces are stepped over and stay in.
    std::size_t end = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t space = whitespace_length(text.substr(at));
        at += space > 0 ? space : char_length(text.substr(at));
        if (space == 0) {
            end = at;
        }
    }
    return text.substr(0, end);
}

// The emoji button owns its picture, which FLTK only borrows.
class EmojiButton : public Fl_Button {
  public:
    EmojiButton() : Fl_Button(0, 0, 0, 0) {
        box(FL_FLAT_BOX);
        color(palette::BUTTON);
        labelcolor(palette::TEXT);
        picture_ = ui::emoji::render_emoji("🙂", 20);
        if (picture_) {
            image(picture_.get());
        } else {
            label("🙂");
            labelsize(16);
        }
        tooltip("Emoji — or type :name: codes like :joy:");
    }

  private:
    std::unique_ptr<Fl_RGB_Image> picture_;
};

// The message field. set_counter() must be called before any event arrives, since handle()
// dereferences the counter unchecked; the view may stay unset, and then notices are dropped.
class ChatField : public Fl_Input {
  public:
    explicit ChatField(std::shared_ptr<PopupSlot> popup)
        : Fl_Input(0, 0, 0, 0), popup_(std::move(popup)) {}

    void set_counter(Fl_Box& counter) { counter_ = &counter; }
    void set_view(ChatView& view) { view_ = &view; }
    Fl_Box& counter() { return *counter_; }
    PopupSlot& popup() { return *popup_; }

    int handle(int event) override {
        // This runs before the base class inserts the key's character, so a key press counts the
        // text as it was and the key release brings the counter up to date.
        if (event == FL_KEYBOARD || event == FL_KEYUP || event == FL_FOCUS) {
            sanitize_input(*this);
            update_char_counter(*this, *counter_);
        }
        if (event == FL_KEYBOARD && key_press()) {
            return 1;
        }
        if (event == FL_PASTE && paste()) {
            return 1;
        }
        return Fl_Input::handle(event);
    }

  private:
    // True when the press is consumed here.
    bool key_press() {
        const bool ctrl = Fl::event_state(FL_CTRL) != 0;
        if (ctrl && Fl::event_key() == 'v' && Fl::clipboard_contains(Fl::clipboard_image)) {
            const auto tell_user = [this](const std::string& text) {
                if (view_) {
                    view_->add_text_row(text);
                }
            };
            if (!paste_clipboard_png(tell_user)) {
                // Set before the request because FLTK may deliver FL_PASTE during the call to
                // Fl::paste.
                image_requested_ = true;
                Fl::paste(*this, 1, Fl::clipboard_image);
            }
            return true;
        }
        // Ctrl+V yields the control character 0x16. It goes on to FLTK only when Ctrl is held and
        // the clipboard has plain text to paste; otherwise it is swallowed here.
        if (std::strcmp(Fl::event_text(), "\x16") == 0) {
            return !ctrl || !Fl::clipboard_contains(Fl::clipboard_plain_text);
        }
        // After a pick the field has the keyboard, and Escape still closes the picker.
        if (Fl::event_key() == FL_Escape && popup_->window && popup_->window->visible()) {
            popup_->window->hide();
            return true;
        }
        if (Fl::event_key() == FL_Enter) {
            // Enter is consumed even if send_chat refuses the text, which then stays in the field.
            close_emoji_popup(*popup_);
            send_chat(*this, *counter_);
            return true;
        }
        return false;
    }

    // The type asked for decides: FLTK keeps reporting "image" after our own text copies.
    bool paste() {
        // Clears the flag on every paste, so one image request cannot affect a later text paste.
        const bool asked_for_image = std::exchange(image_requested_, false);
        if (!asked_for_image || !Fl::event_clipboard()) {
            return false;
        }
        // Takes ownership of the image FLTK hands over, so it is freed even when it is not an RGB
        // image.
        std::unique_ptr<Fl_Image> pasted(static_cast<Fl_Image*>(Fl::event_clipboard()));
        if (auto* rgb = dynamic_cast<Fl_RGB_Image*>(pasted.get())) {
            handle_pasted_image(*rgb);
        }
        return true;
    }

    Fl_Box* counter_ = nullptr;
    ChatView* view_ = nullptr;
    std::shared_ptr<PopupSlot> popup_;
    bool image_requested_ = false;
};

// A borderless window with one button per catalogue entry. It keeps references to the input and
// counter, so it has to be closed before they are destroyed.
class EmojiPicker : public Fl_Window {
  public:
    EmojiPicker(int x, int y, Fl_Input& input, Fl_Box& counter)
        : Fl_Window(x, y, PICKER_W, PICKER_H), input_(input), counter_(counter) {
        border(0);
        box(FL_BORDER_BOX);
        color(palette::SIDEBAR);
        auto* scroll = new Fl_Scroll(0, 0, PICKER_W, PICKER_H);
        scroll->type(Fl_Scroll::VERTICAL);
        scroll->box(FL_FLAT_BOX);
        scroll->color(palette::SIDEBAR);
        const int x0 = scroll->x() + 6;
        int pen_y = scroll->y() + 4;
        int column = 0;
        std::string_view category;
        for (const auto& entry : ui::emoji::catalogue()) {
            // A header starts whenever the category changes, so entries of one category must stand
            // together in the catalogue.
            if (entry.category != category) {
                // Finishes a partly filled row. With 11 entries, nine fill the first row and two
                // leave column at 2, so the pen drops another 34. After exactly nine, column is
                // already 0 and no gap is added.
                if (column != 0) {
                    pen_y += PICKER_PITCH;
                }
                category = entry.category;
                auto* header = new Fl_Box(x0, pen_y, 306, PICKER_HEADER_H);
                // label() keeps the pointer, so the category text must be null-terminated and
                // outlive the header.
                header->label(entry.category.data());
                header->align(FL_ALIGN_INSIDE | FL_ALIGN_LEFT);
                header->labelfont(FL_HELVETICA_BOLD);
                header->labelsize(10);
                header->labelcolor(palette::HINT_GREY);
                column = 0;
                pen_y += PICKER_HEADER_H;
            }
            add_button(entry, x0 + PICKER_PITCH * column, pen_y);
            if (++column == PICKER_COLUMNS) {
                column = 0;
                pen_y += PICKER_PITCH;
            }
        }
        scroll->end();
        end();
    }

    int handle(int event) override {
        if (event == FL_KEYBOARD && Fl::event_key() == FL_Escape) {
            hide();
            return 1;
        }
        return Fl_Window::handle(event);
    }

  private:
    // Callback data for one button. Each is allocated on its own, so its address holds while the
    // vector grows.
    struct Choice {
        EmojiPicker* picker;
        std::string_view emoji;
    };

    void add_button(const ui::emoji::EmojiEntry& entry, int x, int y) {
        auto* button = new Fl_Button(x, y, PICKER_BUTTON, PICKER_BUTTON);
        button->box(FL_FLAT_BOX);
        button->color(palette::SIDEBAR);
        button->selection_color(palette::BUTTON);
        if (auto picture = ui::emoji::render_emoji(entry.emoji, 24)) {
            button->image(picture.get());
            // The button has only a bare pointer; moving the unique_ptr does not move the picture
            // itself.
            pictures_.push_back(std::move(picture));
        } else {
            button->copy_label(std::string(entry.emoji).c_str());
            button->labelsize(18);
        }
        tooltips_.push_back(fmt::format(":{}:", entry.shortcode));
        // tooltip() keeps the pointer too. A deque leaves its strings in place on push_back,
        // whereas a growing vector would move them and their short-string buffers.
        button->tooltip(tooltips_.back().c_str());
        choices_.push_back(std::make_unique<Choice>(Choice{this, entry.emoji}));
        button->callback(
            [](Fl_Widget*, void* data) {
                const auto* choice = static_cast<Choice*>(data);
                choice->picker->insert(choice->emoji);
            },
            choices_.back().get());
    }

    void insert(std::string_view emoji) {
        // Selected bytes will be replaced, so they do not count against the limit. With a limit of
        // 400 and 398 bytes in the field, a 4-byte emoji is refused; with 3 of those bytes
        // selected, 395 + 4 fits.
        const int selected = std::abs(input_.position() - input_.mark());
        // Refused whole rather than cut inside a character at the size limit.
        if (std::size_t(input_.size() - selected) + emoji.size() <=
            std::size_t(input_.maximum_size())) {
            input_.replace(input_.position(), input_.mark(), emoji.data(), int(emoji.size()));
        }
        // Focus returns to the field even after a refusal, so typing can go on with the picker
        // still open.
        input_.take_focus();
        update_char_counter(input_, counter_);
    }

    Fl_Input& input_;
    Fl_Box& counter_;
    std::vector<std::unique_ptr<Fl_RGB_Image>> pictures_;
    std::vector<std::unique_ptr<Choice>> choices_;
    std::deque<std::string> tooltips_;
};

}  // namespace

ChatInput::~ChatInput() {
    // An open picker refers to this chat's input and counter, so it is closed along with the chat.
    if (popup) {
        close_emoji_popup(*popup);
    }
}

std::string strip_control_characters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        if (const std::size_t n = control_length(text.substr(at))) {
            at += n;
        } else {
            // Copying byte by byte is enough: in valid UTF-8 no continuation byte can look like a
            // control character or a C2 lead.
            out += text[at++];
        }
    }
    return out;
}

std::optional<std::string> prepare_chat_text(std::string_view field_text) {
    const std::string cleaned = strip_control_characters(field_text);
    std::string expanded = ui::emoji::expand_shortcodes(trim_white_space(cleaned));
    // Checked after expansion, because shortcodes change the length and the limit applies to what
    // is sent. Text of nothing but white space ends up empty here.
    if (expanded.empty() || expanded.size() > MAX_MESSAGE_BYTES) {
        return std::nullopt;
    }
    return expanded;
}

void send_chat(Fl_Input& input, Fl_Box& counter) {
    auto text = prepare_chat_text(input.value());
    // Refused text stays in the field for the user to change.
    if (!text) {
        return;
    }
    post_ui_message(UiMessage::SendChat{std::move(*text)});
    input.value("");
    counter.copy_label("0/400");
    counter.labelcolor(palette::HINT_GREY);
    counter.redraw();
}

void update_char_counter(const Fl_Input& input, Fl_Box& counter) {
    // Counts bytes, not characters: a single 🙂 adds 4.
    const auto bytes = std::size_t(input.size());
    counter.copy_label(fmt::format("{}/{}", bytes, MAX_MESSAGE_BYTES).c_str());
    counter.labelcolor(bytes >= COUNTER_AMBER_FROM ? palette::WARNING_AMBER : palette::HINT_GREY);
    counter.redraw();
}

void sanitize_input(Fl_Input& input) {
    const std::string_view text(input.value(), std::size_t(input.size()));
    const std::size_t cursor = std::min(std::size_t(std::max(input.position(), 0)), text.size());
    std::string cleaned;
    std::size_t removed_before = 0;
    bool removed = false;
    for (std::size_t at = 0; at < text.size();) {
        if (const std::size_t n = control_length(text.substr(at))) {
            removed = true;
            // Counts only removed bytes that lie before the cursor. For a, 0x01, b, c with the
            // cursor at 3, one byte goes and the cursor ends at 2. The min covers a cursor in the
            // middle of a two-byte control character.
            removed_before += at < cursor ? std::min(n, cursor - at) : 0;
            at += n;
        } else {
            cleaned += text[at++];
        }
    }
    // Clean text is left alone, since setting value() would disturb the cursor and selection on
    // each key press.
    if (!removed) {
        return;
    }
    input.value(cleaned.data(), int(cleaned.size()));
    // Has to follow value(), which moves the cursor itself.
    input.position(int(cursor - removed_before));
}

void close_emoji_popup(PopupSlot& slot) {
    // The slot is emptied first, so a repeated call finds nothing to close. Fl::delete_widget puts
    // the deletion off until the event loop, which matters when a callback is still running.
    if (Fl_Window* window = std::exchange(slot.window, nullptr)) {
        window->hide();
        Fl::delete_widget(window);
    }
}

void toggle_emoji_picker(PopupSlot& slot, Fl_Widget& button, Fl_Input& input, Fl_Box& counter) {
    if (slot.window) {
        // Escape merely hides the picker and leaves it in the slot. Such a leftover is deleted and
        // a new picker opened, while a visible one is just closed.
        const bool was_visible = slot.window->visible() != 0;
        close_emoji_popup(slot);
        if (was_visible) {
            return;
        }
    }
    // The pointer position serves only if the button has no top window.
    int ax = Fl::event_x_root(), ay = Fl::event_y_root();
    if (Fl_Window* top = button.top_window()) {
        int dx = 0, dy = 0;
        button.top_window_offset(dx, dy);
        ax = top->x() + dx;
        ay = top->y() + dy;
    }
    // Sits 6 pixels above the button. A window at y 200 with the button 560 down gives ay 760 and
    // a picker top of 454; the max keeps it from going above 0.
    auto* picker = new EmojiPicker(ax, std::max(ay - (PICKER_H + 6), 0), input, counter);
    picker->show();
    slot.window = picker;
}

std::unique_ptr<ChatInput> build_chat_area() {
    // Pasted images arrive only once the image formats are registered.
    fl_register_images();
    auto chat = std::make_unique<ChatInput>();
    chat->popup = std::make_shared<PopupSlot>();
    auto* column = new Flex(Flex::Direction::Column);
    column->margin(10);
    column->gap(10);
    chat->area = column;
    chat->view = std::make_unique<ChatView>(0, 0, 100, 100);

    auto* bar = new Flex(Flex::Direction::Row);
    bar->gap(10);
    auto* emoji_button = new EmojiButton();
    bar->fixed(emoji_button, 40);
    // The field and the chat share one slot, so both see the same picker.
    auto* field = new ChatField(chat->popup);
    field->maximum_size(int(MAX_MESSAGE_BYTES));
    field->box(FL_BORDER_BOX);
    field->color(palette::PANEL);
    field->textcolor(FL_FOREGROUND_COLOR);
    field->cursor_color(FL_SELECTION_COLOR);
    field->selection_color(FL_SELECTION_COLOR);
    auto* counter = new Fl_Box(0, 0, 0, 0);
    counter->copy_label("0/400");
    counter->labelcolor(palette::HINT_GREY);
    counter->labelsize(11);
    bar->fixed(counter, 60);
    field->set_counter(*counter);
    field->set_view(*chat->view);
    auto* send = ui::widgets::accent_button(i18n::tr("send"), palette::ACCENT_BLUE);
    bar->fixed(send, 80);
    bar->end();
    column->fixed(bar, 40);
    column->end();

    chat->input = field;
    chat->counter = counter;
    chat->emoji_button = emoji_button;
    chat->send_button = send;
    // The field lives as long as the buttons and holds what their callbacks need.
    emoji_button->callback(
        [](Fl_Widget* button, void* data) {
            auto* f = static_cast<ChatField*>(data);
            toggle_emoji_picker(f->popup(), *button, *f, f->counter());
        },
        field);
    send->callback(
        [](Fl_Widget*, void* data) {
            auto* f = static_cast<ChatField*>(data);
            // Same order as for Enter: the picker closes, then the text is sent.
            close_emoji_popup(f->popup());
            send_chat(*f, f->counter());
        },
        field);
    return chat;
}

void add_disconnect_notice(ChatInput& chat, std::string_view reason) {
    // Both parts are optional here, so a chat without a slot or a view is accepted.
    if (chat.popup) {
        close_emoji_popup(*chat.popup);
    }
    if (chat.view) {
        chat.view->add_text_row(i18n::tr("chat-disconnected", {{"reason", reason}}));
    }
}

}  // namespace desktop::chat
