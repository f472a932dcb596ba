/*
 * Builds the rows of the user list and keeps them in step with each user's state. Building creates
 * the widgets once and then hands over to apply_row_state, which can be run again on the same row
 * whenever the state changes. The row handles hover and right clicks itself, and the badge's click
 * leads to the same popup request. Hover colours are laid over a resting colour that
 * apply_row_state stores in the row.
 */
#include "user_row.hpp"

#include <FL/Fl.H>

#include "desktop/ui_message.hpp"
#include "i18n/i18n.hpp"
#include "ui/text.hpp"
#include "ui/widgets/palette.hpp"

namespace desktop {
namespace {

namespace palette = ui::widgets::palette;

constexpr int ROW_HEIGHT = 30;
constexpr int MARKER_WIDTH = 20;
constexpr int ICON_WIDTH = 18;
constexpr int BADGE_WIDTH = 52;

// The badge's colour doubles as its live flag, so a row colour equal to this red would be mistaken
// for live.
bool shows_live(const Fl_Button& badge) {
    return badge.color() == palette::DANGER_RED;
}

void on_badge(Fl_Widget*, void* row) {
    static_cast<UserRowBox*>(row)->request_popup();
}

}  // namespace

void post_open_popup(std::uint64_t id, const std::string& name) {
    // Reads the coordinates of the event being handled, so call this only from within event
    // handling.
    post_ui_message(UiMessage::OpenUserPopup{Fl::event_x_root(), Fl::event_y_root(), id, name});
}

UserRowBox::UserRowBox(std::uint64_t id, std::string name, bool is_self)
    : Flex(Direction::Row),
      id_(id),
      name_(std::move(name)),
      is_self_(is_self),
      base_colour_(palette::SIDEBAR) {}

void UserRowBox::paint(Fl_Color colour) {
    color(colour);
    // A live badge keeps its red. Otherwise the badge blends into the row: its \"…\" has the row's
    // own colour and shows up only on hover, when it takes the text colour.
    if (badge && !shows_live(*badge)) {
        badge->color(colour);
        badge->labelcolor(colour == palette::HOVER ? palette::TEXT : colour);
    }
    redraw();
}

int UserRowBox::handle(int event) {
    if (is_self_) {
        return Flex::handle(event);
    }
    switch (event) {
        case FL_ENTER:
        case FL_MOVE:
            // The base class goes first so the children still see the pointer. Returning 1 then
            // tells FLTK that the row wants it, which is what brings the later FL_LEAVE.
            Flex::handle(event);
            if (!hovered_) {
                hovered_ = true;
                paint(palette::HOVER);
            }
            return 1;
        case FL_LEAVE: {
            Flex::handle(event);
            // A leave into one of the row's own children is no leave.
            const int ex = Fl::event_x();
            const int ey = Fl::event_y();
            if (ex >= x() && ex <= x() + w() && ey >= y() && ey <= y() + h()) {
                return 1;
            }
            hovered_ = false;
            paint(base_colour_);
            return 1;
        }
        case FL_PUSH:
            // Taken before the children see it, so a right press on the badge opens the popup as
            // well. Other buttons pass on, and a left click on the badge arrives through on_badge.
            if (Fl::event_button() == FL_RIGHT_MOUSE) {
                request_popup();
                return 1;
            }
            return Flex::handle(event);
        default:
            return Flex::handle(event);
    }
}

void set_live_badge(Fl_Button& badge, bool live, bool is_self, Fl_Color row_colour) {
    if (live) {
        badge.copy_label(ui::button_text(i18n::tr("live")).c_str());
        badge.labelsize(11);
        badge.labelfont(FL_HELVETICA_BOLD);
        badge.color(palette::DANGER_RED);
        // The same colour for the pressed state keeps the badge from changing while it is held
        // down.
        badge.selection_color(palette::DANGER_RED);
        badge.labelcolor(palette::WHITE);
    } else {
        badge.copy_label(is_self ? "" : "…");
        badge.labelsize(16);
        badge.labelfont(FL_HELVETICA);
        badge.color(row_colour);
        badge.selection_color(row_colour);
        badge.labelcolor(row_colour);
    }
    badge.redraw();
}

void apply_row_state(UserRow& row, const UserEntry& user, bool live, bool own_muted,
                     bool own_deafened) {
    const RowLook look = row_look(user, row.is_self);
    row.marker->copy_label(look.marker.c_str());
    row.marker->labelcolor(look.marker_colour);
    row.name->copy_label(ui::label_text(look.name).c_str());
    row.name->labelcolor(look.name_colour);
    row.row->color(look.row_colour);
    row.row->base_colour(look.row_colour);
    // The own row follows the local flags passed in and ignores those in the user entry.
    const bool deafened = row.is_self ? own_deafened : user.deafened;
    const bool muted = row.is_self ? own_muted : user.muted;
    // FLTK's image() stores a bare pointer, so the row holds the shared image for as long as the
    // box shows it. Null clears the picture.
    row.icon = status_icon(deafened, muted);
    row.row->icon_kind = deafened ? "deafened" : muted ? "muted" : nullptr;
    row.status_box->image(row.icon.get());
    set_live_badge(*row.badge, live, row.is_self, look.row_colour);
    row.row->redraw();
}

UserRow build_user_row(std::uint64_t id, const UserEntry& user, bool is_self, bool live,
                       bool own_muted, bool own_deafened) {
    UserRow row;
    row.user_id = id;
    row.is_self = is_self;
    row.row = new UserRowBox(id, user.name, is_self);
    row.row->resize(0, 0, 100, ROW_HEIGHT);
    row.row->margin(5, 2, 5, 2);
    row.row->box(FL_FLAT_BOX);

    row.marker = new Fl_Box(0, 0, 0, 0);
    row.marker->labelsize(14);
    row.marker->labelfont(FL_HELVETICA);
    row.row->fixed(row.marker, MARKER_WIDTH);

    row.name = new Fl_Box(0, 0, 0, 0);
    row.name->align(FL_ALIGN_INSIDE | FL_ALIGN_LEFT | FL_ALIGN_CLIP);
    row.name->labelsize(13);

    row.status_box = new Fl_Box(0, 0, 0, 0);
    row.row->fixed(row.status_box, ICON_WIDTH);

    row.badge = new Fl_Button(0, 0, 0, 0);
    row.badge->box(FL_FLAT_BOX);
    row.badge->clear_visible_focus();
    row.row->fixed(row.badge, BADGE_WIDTH);
    row.row->badge = row.badge;
    row.row->marker = row.marker;
    row.row->name_box = row.name;
    // The own row's badge gets no callback, so clicking it opens nothing.
    if (!is_self) {
        row.badge->callback(on_badge, row.row);
    }
    row.row->end();
    // Comes last because it writes to every widget created above.
    apply_row_state(row, user, live, own_muted, own_deafened);
    return row;
}

}  // namespace desktop
