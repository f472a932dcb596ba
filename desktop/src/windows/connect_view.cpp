/*
 * Builds the connect form from the settings and turns its buttons into UI messages. The form is a
 * column of fixed size, kept in the middle of the available area by empty boxes around it. The
 * returned view holds plain pointers to widgets that the root group owns, so they are valid only
 * as long as the root. The inputs are read when Connect is pressed, through the pointers stored in
 * the root.
 */
#include "desktop/connect_view.hpp"

#include <FL/Fl_Button.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Secret_Input.H>
#include <FL/fl_utf8.h>

#include <memory>
#include <string>

#include "desktop/text.hpp"
#include "desktop/ui_message.hpp"
#include "i18n/i18n.hpp"
#include "ui/text.hpp"
#include "ui/widgets/builders.hpp"
#include "ui/widgets/flex.hpp"
#include "ui/widgets/palette.hpp"

namespace desktop {
namespace {

namespace palette = ui::widgets::palette;
using ui::widgets::Flex;

constexpr int COLUMN_WIDTH = 380;
// The eleven rows take 50+20+25+20+35+20+35+20+40+30+30 = 325 px and the ten gaps of 15 px take
// 150, together 475. Adding or resizing a row means changing this too.
constexpr int COLUMN_HEIGHT = 475;

struct Fields {
    Fl_Input* nickname = nullptr;
    Fl_Input* password = nullptr;
};

// The box joins the group that is current when it is made, so `column` must still be open. Its
// zero size is a placeholder for the column's layout, and copy_label() keeps its own copy, so
// `text` may be a temporary.
Fl_Box* label(Flex& column, const std::string& text, int height, Fl_Align align, int size,
              Fl_Color colour) {
    auto* box = new Fl_Box(0, 0, 0, 0);
    box->copy_label(text.c_str());
    box->align(align);
    box->labelsize(size);
    box->labelcolor(colour);
    column.fixed(box, height);
    return box;
}

template <typename Input>
Input* input(Flex& column, const std::string& value) {
    auto* field = new Input(0, 0, 0, 0);
    field->value(value.c_str());
    field->box(FL_BORDER_BOX);
    field->color(palette::PANEL);
    field->textcolor(FL_FOREGROUND_COLOR);
    field->cursor_color(FL_SELECTION_COLOR);
    field->selection_color(FL_SELECTION_COLOR);
    column.fixed(field, 35);
    return field;
}

// An empty nickname is answered with an error message and nothing is sent; the form stays as it
// was, so the user can correct it.
void on_connect(Fl_Widget*, void* data) {
    const Fields& fields = *static_cast<const Fields*>(data);
    std::string nickname = valid_utf8(fields.nickname->value());
    if (trim(nickname).empty()) {
        post_ui_message(UiMessage::ShowError{i18n::tr("error-nickname-empty")});
        return;
    }
    post_ui_message(UiMessage::Connect{std::move(nickname), valid_utf8(fields.password->value())});
}

// The Connect button's callback data lives as long as the form: it is deleted with the root.
class ConnectFormRoot : public Fl_Group {
  public:
    using Fl_Group::Fl_Group;
    Fields fields;
};

}  // namespace

void show_server_note(ConnectView& view, std::string_view address) {
    if (!view.server_note) {
        return;
    }
    view.server_note->copy_label(
        ui::label_text(i18n::tr("connect-server-note", {{"server", std::string(address)}}))
            .c_str());
    view.server_note->redraw_label();
}

ConnectView build_connect_view(const client::config::Settings& settings) {
    // The form fills the group that is open at the call, such as the main window's wizard. With
    // none open it sits at 0,0 in the size of the column.
    Fl_Group* parent = Fl_Group::current();
    const int x = parent ? parent->x() : 0;
    const int y = parent ? parent->y() : 0;
    const int w = parent ? parent->w() : COLUMN_WIDTH;
    const int h = parent ? parent->h() : COLUMN_HEIGHT;

    auto* root = new ConnectFormRoot(x, y, w, h);
    ConnectView view{root, nullptr, nullptr, nullptr};

    auto* outer = new Flex(Flex::Direction::Column, x, y, w, h);
    // This box and its counterpart below the row have no fixed height, so they share what the row
    // leaves free. The boxes left and right of the column do the same for the width.
    new Fl_Box(0, 0, 0, 0);
    auto* row = new Flex(Flex::Direction::Row);
    outer->fixed(row, COLUMN_HEIGHT);
    new Fl_Box(0, 0, 0, 0);
    auto* column = new Flex(Flex::Direction::Column);
    row->fixed(column, COLUMN_WIDTH);
    column->gap(15);

    label(*column, "tavrune", 50, FL_ALIGN_CENTER, 32, palette::TEXT);
    label(*column, i18n::tr("app-tagline"), 20, FL_ALIGN_CENTER, 12, palette::DIM_TEXT);
    // Empty at first but with its height reserved, so a message appearing later does not shift the
    // fields.
    view.error_line = label(*column, "", 25, FL_ALIGN_CENTER, 12, palette::DANGER_RED);
    label(*column, i18n::tr("nickname"), 20, FL_ALIGN_LEFT | FL_ALIGN_INSIDE, 11,
          palette::DIM_TEXT);
    root->fields.nickname = input<Fl_Input>(*column, settings.user.nickname);
    label(*column, i18n::tr("server-password"), 20, FL_ALIGN_LEFT | FL_ALIGN_INSIDE, 11,
          palette::DIM_TEXT);
    root->fields.password =
        input<Fl_Secret_Input>(*column, settings.server.token_password.value_or(""));
    view.server_note = label(*column, "", 20, FL_ALIGN_CENTER, 11, palette::HINT_GREY);
    show_server_note(view, settings.server.address);

    Fl_Button* connect = ui::widgets::accent_button(i18n::tr("connect"), palette::ACCENT_BLUE);
    column->fixed(connect, 40);
    connect->callback(on_connect, &root->fields);

    auto* buttons = new Flex(Flex::Direction::Row);
    column->fixed(buttons, 30);
    buttons->gap(10);
    ui::widgets::secondary_button(i18n::tr("settings"))->callback([](Fl_Widget*, void*) {
        post_ui_message(UiMessage::OpenSettings{});
    });
    ui::widgets::secondary_button(i18n::tr("quit"))->callback([](Fl_Widget*, void*) {
        post_ui_message(UiMessage::Quit{});
    });
    buttons->end();

    view.device_warning_line = label(*column, "", 30, FL_ALIGN_CENTER, 11, palette::WARNING_AMBER);
    // Each end() makes the parent the current group again. The next box therefore lands in the
    // row, to the right of the column, and the one after it in the outer column, below the row.
    column->end();
    new Fl_Box(0, 0, 0, 0);
    row->end();
    new Fl_Box(0, 0, 0, 0);
    outer->end();
    root->end();
    root->resizable(outer);
    return view;
}

}  // namespace desktop
