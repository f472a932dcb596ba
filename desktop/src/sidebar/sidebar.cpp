/*
 * Builds the session's side panel and keeps it in step with the users, the own mute and deafen
 * state, and the stream statistics. Button clicks leave as posted UI messages, and state comes
 * back through the setters, so a click changes nothing here by itself. rebuild_user_list either
 * updates the rows in place or builds them anew, then size_list fits the list to the scroll area,
 * as it also does on each resize. The widgets belong to their FLTK parents; the Sidebar holds
 * pointers to them and owns the popup.
 */
#include "desktop/sidebar.hpp"

#include <FL/Fl.H>

#include <algorithm>
#include <functional>

#include "desktop/ui_message.hpp"
#include "i18n/i18n.hpp"
#include "ui/widgets/builders.hpp"
#include "ui/widgets/palette.hpp"
#include "user_popup.hpp"
#include "user_row.hpp"

namespace desktop {
namespace {

namespace palette = ui::widgets::palette;
using ui::widgets::Flex;

constexpr int BUTTON_HEIGHT = 35;
constexpr int LIST_INSET = 5;
constexpr int LIST_WIDTH_SPARE = 26;  // the inset and room for the scroll bar
constexpr int LIST_MIN_WIDTH = 100;
constexpr int LIST_MIN_HEIGHT = 10;

// The scroll area tells the sidebar when it changed size, so the list follows.
class UserScroll : public Fl_Scroll {
  public:
    UserScroll() : Fl_Scroll(0, 0, 0, 0) {}
    void resize(int x, int y, int w, int h) override {
        Fl_Scroll::resize(x, y, w, h);
        // Empty while the panel is being built and after the Sidebar is gone, when a resize must
        // not reach it.
        if (on_resize) {
            on_resize();
        }
    }
    std::function<void()> on_resize;
};

// The message type is a template parameter, so the lambda captures nothing and converts to FLTK's
// plain callback pointer.
template <class Message>
void post_on_click(Fl_Button* button) {
    button->callback([](Fl_Widget*, void*) { post_ui_message(Message{}); });
}

void style_toggle(Fl_Button& button, bool active, const char* on_key, const char* off_key) {
    button.copy_label(i18n::tr(active ? on_key : off_key).c_str());
    button.color(active ? palette::ACTIVE : palette::BUTTON);
    // FLTK paints a pressed button in its selection colour; matching the two keeps the toggle's
    // colour during a click.
    button.selection_color(button.color());
    button.labelcolor(active ? palette::WHITE : palette::TEXT);
    button.redraw();
}

// The new box joins the current Fl_Group, which then owns and deletes it.
Fl_Box* label_box(int size, Fl_Color colour) {
    auto* box = new Fl_Box(0, 0, 0, 0);
    box->align(FL_ALIGN_INSIDE | FL_ALIGN_LEFT);
    box->labelsize(size);
    box->labelcolor(colour);
    return box;
}

}  // namespace

// Must run while the group that is to hold the panel is current, because FLTK adds new widgets to
// that group. If it is a Flex, the panel also gets its fixed width there. Widgets appear in the
// order they are created, so moving a block moves it on screen.
Sidebar::Sidebar() {
    auto* parent = dynamic_cast<Flex*>(Fl_Group::current());
    panel_ = new Flex(Flex::Direction::Column, 0, 0, SIDEBAR_WIDTH, 400);
    if (parent) {
        parent->fixed(panel_, SIDEBAR_WIDTH);
    }
    panel_->box(FL_FLAT_BOX);
    panel_->color(palette::SIDEBAR);
    panel_->margin(10);
    panel_->gap(10);

    header_ = label_box(13, palette::DIM_TEXT);
    panel_->fixed(header_, 25);

    auto* scroll = new UserScroll();
    scroll_ = scroll;
    scroll_->box(FL_FLAT_BOX);
    scroll_->color(palette::SIDEBAR);
    // No scroll bars at first; size_list turns the vertical one on when the rows need it.
    scroll_->type(0);
    user_list_ = new Fl_Pack(0, 0, LIST_MIN_WIDTH, LIST_MIN_HEIGHT);
    user_list_->type(Fl_Pack::VERTICAL);
    // Rows 30 pixels high then repeat every USER_ROW_PITCH pixels, the step size_list uses to
    // compute the list's height.
    user_list_->spacing(USER_ROW_PITCH - 30);
    user_list_->end();
    scroll_->end();

    stats_line_ = label_box(10, palette::HINT_GREY);
    stats_line_->align(FL_ALIGN_INSIDE | FL_ALIGN_LEFT | FL_ALIGN_CLIP);
    // Hidden and given no height until set_stream_stats has something to show.
    stats_line_->hide();
    panel_->fixed(stats_line_, 0);

    auto* status_box = new Flex(Flex::Direction::Column);
    status_box->gap(2);
    status_label_ = label_box(12, palette::DIM_TEXT);
    status_label_->copy_label(i18n::tr("status-connecting").c_str());
    status_box->fixed(status_label_, 20);
    latency_label_ = label_box(10, palette::HINT_GREY);
    latency_label_->align(FL_ALIGN_INSIDE | FL_ALIGN_LEFT | FL_ALIGN_CLIP);
    latency_label_->copy_label(" ");
    status_box->fixed(latency_label_, 16);
    status_box->end();
    panel_->fixed(status_box, 50);

    auto* toggles = new Flex(Flex::Direction::Row);
    toggles->gap(5);
    mute_button_ = ui::widgets::secondary_button(i18n::tr("mute"));
    deafen_button_ = ui::widgets::secondary_button(i18n::tr("deafen"));
    toggles->end();
    panel_->fixed(toggles, BUTTON_HEIGHT);

    share_button_ = ui::widgets::secondary_button(i18n::tr("share-screen"));
    panel_->fixed(share_button_, BUTTON_HEIGHT);
    settings_button_ = ui::widgets::secondary_button(i18n::tr("settings"));
    panel_->fixed(settings_button_, BUTTON_HEIGHT);
    disconnect_button_ = ui::widgets::accent_button(i18n::tr("disconnect"), palette::ACCENT_BLUE);
    panel_->fixed(disconnect_button_, BUTTON_HEIGHT);
    panel_->end();

    post_on_click<UiMessage::ToggleMute>(mute_button_);
    post_on_click<UiMessage::ToggleDeafen>(deafen_button_);
    post_on_click<UiMessage::ToggleScreenShare>(share_button_);
    post_on_click<UiMessage::OpenSettings>(settings_button_);
    post_on_click<UiMessage::Disconnect>(disconnect_button_);

    set_header(0);
    // Connected last, since size_list uses the scroll area, the list and the panel, which must all
    // exist by then.
    scroll->on_resize = [this] { size_list(); };
}

// Must run while the widgets still exist, as the cast reads scroll_. Left connected, the callback
// would use a destroyed Sidebar at the next resize.
Sidebar::~Sidebar() {
    // The widgets belong to the session row; only the callback into this object goes.
    if (auto* scroll = dynamic_cast<UserScroll*>(scroll_)) {
        scroll->on_resize = nullptr;
    }
    close_popup();
}

void Sidebar::set_header(std::size_t count) {
    header_->copy_label(
        i18n::tr("users-count", {{"count", static_cast<std::uint32_t>(count)}}).c_str());
    header_->redraw_label();
}

// Rebuilds the rows just when the set of ids has changed, so a change in volume or speaking keeps
// the existing widgets. The map yields its ids in ascending order while the rows stand in name
// order, hence the sort: users 3 and 7 shown as 7, 3 compare equal and are updated in place. On
// that path a changed name does not move its row.
void Sidebar::rebuild_user_list(const std::map<std::uint64_t, UserEntry>& users,
                                std::optional<std::uint64_t> own_id) {
    set_header(users.size());
    std::vector<std::uint64_t> wanted;
    wanted.reserve(users.size());
    for (const auto& entry : users) {
        wanted.push_back(entry.first);
    }
    std::vector<std::uint64_t> shown;
    shown.reserve(rows_.size());
    for (const UserRow& row : rows_) {
        shown.push_back(row.user_id);
    }
    std::sort(shown.begin(), shown.end());
    if (wanted == shown) {
        update_rows(users);
    } else {
        build_rows(users, own_id);
    }
    size_list();
}

void Sidebar::update_rows(const std::map<std::uint64_t, UserEntry>& users) {
    for (UserRow& row : rows_) {
        const auto user = users.find(row.user_id);
        if (user != users.end()) {
            // Reads the sharing set and the own flags as they are now, so a change to sharing
            // shows once the rows are next updated or built.
            apply_row_state(row, user->second, sharing.count(row.user_id) > 0, own_muted_,
                            own_deafened_);
        }
    }
}

// Both are emptied together: the rows point to widgets that user_list_ deletes.
void Sidebar::clear_rows() {
    rows_.clear();
    user_list_->clear();
}

void Sidebar::build_rows(const std::map<std::uint64_t, UserEntry>& users,
                         std::optional<std::uint64_t> own_id) {
    clear_rows();
    std::vector<std::pair<std::uint64_t, const UserEntry*>> ordered;
    ordered.reserve(users.size());
    for (const auto& [id, user] : users) {
        // Points into the caller's map, which stays unchanged for the length of this call.
        ordered.emplace_back(id, &user);
    }
    // Names compare byte by byte, so "Bob" comes before "alice"; equal names stay in id order.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& a, const auto& b) { return a.second->name < b.second->name; });
    // Making the list current puts the new row widgets into it. end() makes the list's parent
    // current, so the group that was current before is put back explicitly.
    Fl_Group* previous = Fl_Group::current();
    user_list_->begin();
    for (const auto& [id, user] : ordered) {
        const bool is_self = own_id && *own_id == id;
        rows_.push_back(
            build_user_row(id, *user, is_self, sharing.count(id) > 0, own_muted_, own_deafened_));
    }
    user_list_->end();
    Fl_Group::current(previous);
}

// Fits the list to the scroll area and the number of rows. An area 230 wide gives rows of 204; one
// of 110 would give 84, which is raised to 100. An empty list keeps the minimum height.
void Sidebar::size_list() {
    const int rows = static_cast<int>(rows_.size());
    scroll_->type(rows * USER_ROW_PITCH > scroll_->h() ? Fl_Scroll::VERTICAL : 0);
    const int width = std::max(scroll_->w() - LIST_WIDTH_SPARE, LIST_MIN_WIDTH);
    const int height = std::max(rows * USER_ROW_PITCH, LIST_MIN_HEIGHT);
    // FLTK positions are relative to the window and not to the parent, so the scroll area's own
    // position is added.
    user_list_->resize(scroll_->x() + LIST_INSET, scroll_->y() + LIST_INSET, width, height);
    for (const UserRow& row : rows_) {
        row.row->size(width, row.row->h());
    }
    user_list_->redraw();
    scroll_->redraw();
    panel_->redraw();
}

void Sidebar::set_own_icon() {
    for (UserRow& row : rows_) {
        if (row.is_self) {
            // Replacing the icon can free the old image while status_box still points to it, so
            // the new one must be set before the box is drawn again. Deafened outranks muted.
            row.icon = status_icon(own_deafened_, own_muted_);
            row.row->icon_kind = own_deafened_ ? "deafened" : own_muted_ ? "muted" : nullptr;
            row.status_box->image(row.icon.get());
            row.status_box->redraw();
            return;
        }
    }
}

void Sidebar::set_muted(bool muted) {
    // Remembered so that rows built later and refresh_controls show the same state.
    own_muted_ = muted;
    style_toggle(*mute_button_, muted, "unmute", "mute");
    set_own_icon();
}

void Sidebar::set_deafened(bool deafened) {
    own_deafened_ = deafened;
    style_toggle(*deafen_button_, deafened, "undeafen", "deafen");
    set_own_icon();
}

// Fetches the button texts and the header again, so they follow the current translation. The
// toggles go through their setters, with the stored state; the status and latency texts are
// supplied by the caller and stay.
void Sidebar::refresh_controls() {
    set_muted(own_muted_);
    set_deafened(own_deafened_);
    share_button_->copy_label(i18n::tr(own_sharing ? "stop-sharing" : "share-screen").c_str());
    share_button_->redraw();
    settings_button_->copy_label(i18n::tr("settings").c_str());
    disconnect_button_->copy_label(i18n::tr("disconnect").c_str());
    set_header(rows_.size());
}

// No value hides the line. The panel is laid out again just when the line appears or goes, so a
// run of updates changes the text and colour alone.
void Sidebar::set_stream_stats(const std::optional<StreamStatsView>& view) {
    if (!view) {
        if (stats_line_->visible()) {
            stats_line_->hide();
            panel_->fixed(stats_line_, 0);
            panel_->layout();
            panel_->redraw();
        }
        return;
    }
    const StatsText text = stats_text(*view);
    stats_line_->copy_label(text.text.c_str());
    stats_line_->labelcolor(text.colour);
    stats_line_->redraw();
    if (!stats_line_->visible()) {
        stats_line_->show();
        panel_->fixed(stats_line_, STATS_LINE_HEIGHT);
        panel_->layout();
        panel_->redraw();
    }
}

void Sidebar::open_user_popup(std::uint64_t id, const std::string& name, float volume,
                              bool locally_muted, int x, int y) {
    // One popup at a time: opening another closes the one before it.
    close_popup();
    popup_ = build_user_popup(id, name, volume, locally_muted, sharing.count(id) > 0, x, y);
    popup_->show();
}

void Sidebar::close_popup() {
    if (popup_) {
        popup_->hide();
        popup_.reset();
    }
}

// Returns the panel to its state without a session: no popup, rows, sharers or statistics. The own
// mute and deafen flags are left as they are and so carry over to the next rows built.
void Sidebar::reset() {
    close_popup();
    clear_rows();
    // After the rows are gone, so that the list shrinks to its minimum and the scroll bar goes.
    size_list();
    set_header(0);
    sharing.clear();
    own_sharing = false;
    share_button_->copy_label(i18n::tr("share-screen").c_str());
    share_button_->color(palette::BUTTON);
    share_button_->selection_color(palette::BUTTON);
    share_button_->labelcolor(palette::TEXT);
    share_button_->redraw();
    set_stream_stats(std::nullopt);
}

void Sidebar::set_status(const std::string& text, Fl_Color colour) {
    // copy_label keeps its own copy, so the caller's string need not outlive the call.
    status_label_->copy_label(text.c_str());
    status_label_->labelcolor(colour);
    status_label_->redraw_label();
}

void Sidebar::set_latency(const std::string& text) {
    latency_label_->copy_label(text.c_str());
    latency_label_->redraw_label();
}

}  // namespace desktop
