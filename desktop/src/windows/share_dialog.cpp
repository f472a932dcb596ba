/*
 * Lets the user pick a monitor and a quality and turns the start button into a StartShare message.
 * build_share_dialog asks a screen source for its monitors, posts an error when it gets none, and
 * otherwise fills two choice lists. on_start reads the chosen positions back, posts them and hides
 * the dialog, which also deletes it. open_dialog is the state shared between these steps: set when
 * a dialog is built, cleared by its hide(). The functions outside the anonymous namespace, apart
 * from the builder, touch no widgets.
 */
#include "desktop/share_dialog.hpp"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Double_Window.H>
#include <fmt/format.h>

#include <algorithm>
#include <limits>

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

constexpr int LABEL_HEIGHT = 18;
constexpr int CHOICE_HEIGHT = 30;
constexpr int START_HEIGHT = 35;
// Counted from 0, so this is the third entry of ALL_QUALITIES: the one preselected, and the one
// quality_at() falls back on past the end of the table.
constexpr int DEFAULT_QUALITY_POSITION = 2;

// Clamps where a plain cast would wrap: 3000000000 becomes 2147483647 instead of a negative size.
std::int32_t pixels(std::uint32_t value) {
    return static_cast<std::int32_t>(
        std::min<std::uint32_t>(value, std::numeric_limits<std::int32_t>::max()));
}

// Declared ahead because hide() inside the class uses open_dialog, whose type names the class.
class ShareDialogWindow;
// The open dialog, if any: a second request raises it, since two dialogs would start two
// shares, the second replacing the first.
ShareDialogWindow* open_dialog = nullptr;

// Nothing keeps the dialog but the toolkit, so it goes away once hidden, however it was.
class ShareDialogWindow : public Fl_Double_Window {
  public:
    using Fl_Double_Window::Fl_Double_Window;
    // The flag lets only the first call queue the deletion. delete_widget() puts the deletion
    // itself off until the event loop runs again, so a child's callback such as on_start can still
    // return after it has hidden its own window.
    void hide() override {
        Fl_Double_Window::hide();
        if (!deleting_) {
            deleting_ = true;
            if (open_dialog == this) {
                open_dialog = nullptr;
            }
            Fl::delete_widget(this);
        }
    }

    // Both lists are children of the dialog and are deleted with it; the pointers are there for
    // on_start to read.
    Fl_Choice* monitor = nullptr;
    Fl_Choice* quality = nullptr;

  private:
    bool deleting_ = false;
};

// The close button hides the dialog; Escape leaves it open.
void on_window(Fl_Widget* widget, void*) {
    // The toolkit calls a window's callback for both; Escape arrives as a keyboard event, not as
    // FL_CLOSE.
    if (Fl::event() == FL_CLOSE) {
        widget->hide();
    }
}

void on_start(Fl_Widget* widget, void*) {
    auto* dialog = static_cast<ShareDialogWindow*>(widget->window());
    const int monitor = dialog->monitor->value();
    // value() is -1 while nothing is chosen, and a direct cast to size_t would make that a huge
    // index, so it counts as monitor 0. quality_at() deals with -1 by itself.
    post_ui_message(UiMessage::StartShare{quality_at(dialog->quality->value()),
                                          monitor < 0 ? 0 : static_cast<std::size_t>(monitor)});
    dialog->hide();
}

void column_label(Flex& column, const std::string& text) {
    auto* label = new Fl_Box(0, 0, 0, 0);
    // Copied because the callers pass temporaries: label() would keep a pointer to text that is
    // gone after the call.
    label->copy_label(text.c_str());
    label->align(ui::widgets::ALIGN_INSIDE_LEFT);
    label->labelsize(12);
    label->labelcolor(palette::DIM_TEXT);
    column.fixed(label, LABEL_HEIGHT);
}

Fl_Choice* column_choice(Flex& column) {
    auto* choice = new Fl_Choice(0, 0, 0, 0);
    column.fixed(choice, CHOICE_HEIGHT);
    return choice;
}

// Items through add() with a flags argument, which never splits a label at '|'.
void add_item(Fl_Choice& choice, const std::string& text) {
    choice.add(text.c_str(), 0, nullptr, nullptr, 0);
}

}  // namespace

std::vector<MonitorInfo> monitor_infos(const std::vector<video::capture::Monitor>& monitors) {
    std::vector<MonitorInfo> infos;
    infos.reserve(monitors.size());
    // Order and count stay those of the input. An unnamed monitor is called by its index from 0,
    // so the second one becomes "Monitor 1".
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        const video::capture::Monitor& monitor = monitors[i];
        infos.push_back(
            MonitorInfo{monitor.name.empty() ? fmt::format("Monitor {}", i) : monitor.name, i,
                        pixels(monitor.width), pixels(monitor.height), monitor.primary});
    }
    return infos;
}

// A primary monitor "DP-1" of 1920 by 1080 gives "DP-1 — 1920x1080", a space and the translated
// word; any other monitor ends after the size.
std::string monitor_item_text(const MonitorInfo& monitor) {
    std::string text = fmt::format("{} — {}x{}", monitor.name, monitor.width, monitor.height);
    if (monitor.primary) {
        text.append(" ").append(i18n::tr("monitor-primary"));
    }
    return text;
}

// Returns a position in the list, not the stored index. The first primary monitor wins, and
// without one the answer is 0, even for an empty list, where 0 is no valid position; the dialog
// calls this only after it has ruled that out.
std::size_t preselected_monitor(const std::vector<MonitorInfo>& monitors) {
    const auto primary = std::find_if(monitors.begin(), monitors.end(),
                                      [](const MonitorInfo& monitor) { return monitor.primary; });
    return primary != monitors.end() ? static_cast<std::size_t>(primary - monitors.begin()) : 0;
}

// The two ends differ: a negative position, as a choice without a selection gives, yields the
// first quality, while one past the end yields the default.
video::Quality quality_at(int position) {
    if (position < 0) {
        return video::ALL_QUALITIES[0];
    }
    if (static_cast<std::size_t>(position) >= std::size(video::ALL_QUALITIES)) {
        return video::ALL_QUALITIES[DEFAULT_QUALITY_POSITION];
    }
    return video::ALL_QUALITIES[position];
}

void build_share_dialog(const Fl_Window& parent,
                        const video::capture::ScreenSourceFactory& screens) {
    // An open dialog is only raised: the monitors are not read again, so it keeps the list it was
    // built with.
    if (open_dialog) {
        open_dialog->show();
        return;
    }
    // A source that cannot be made, a failed monitor query and an empty answer all leave this list
    // empty and end in the same message.
    std::vector<video::capture::Monitor> listed;
    if (auto source = screens(); source.ok()) {
        if (auto monitors = (*source)->monitors(); monitors.ok()) {
            listed = std::move(*monitors);
        }
    }
    if (listed.empty()) {
        // The facility's error text is neither shown nor logged.
        post_ui_message(UiMessage::ShowError{i18n::tr("error-no-monitors")});
        return;
    }
    const std::vector<MonitorInfo> monitors = monitor_infos(listed);

    // With no current group the new window is a top-level one; otherwise it would become a child
    // of whatever group is open. The old group is restored at the end.
    Fl_Group* previous = Fl_Group::current();
    Fl_Group::current(nullptr);
    // Centred on the parent: one at x 100 that is 300 pixels wider than the dialog puts the dialog
    // at x 250.
    auto* dialog = new ShareDialogWindow(parent.x() + (parent.w() - SHARE_DIALOG_WIDTH) / 2,
                                         parent.y() + (parent.h() - SHARE_DIALOG_HEIGHT) / 2,
                                         SHARE_DIALOG_WIDTH, SHARE_DIALOG_HEIGHT);
    dialog->copy_label(i18n::tr("share-screen").c_str());
    dialog->color(palette::WINDOW_BG);
    auto* column = new Flex(Flex::Direction::Column, 0, 0, SHARE_DIALOG_WIDTH, SHARE_DIALOG_HEIGHT);
    column->margin(20, 15, 20, 15);
    column->gap(10);

    column_label(*column, i18n::tr("monitor"));
    dialog->monitor = column_choice(*column);
    for (const MonitorInfo& monitor : monitors) {
        add_item(*dialog->monitor, ui::menu_text(monitor_item_text(monitor)));
    }
    dialog->monitor->value(static_cast<int>(preselected_monitor(monitors)));

    column_label(*column, i18n::tr("quality"));
    dialog->quality = column_choice(*column);
    for (const video::Quality quality : video::ALL_QUALITIES) {
        add_item(*dialog->quality, std::string(video::quality_label(quality)));
    }
    dialog->quality->value(DEFAULT_QUALITY_POSITION);

    // An empty box without a fixed height takes the space left over and so pushes the button to
    // the bottom.
    new Fl_Box(0, 0, 0, 0);
    Fl_Button* start = ui::widgets::accent_button(i18n::tr("start-sharing"), palette::ACCENT_BLUE);
    column->fixed(start, START_HEIGHT);
    start->callback(on_start);
    column->end();

    dialog->end();
    // The smallest and the largest size are equal, which stops the user from resizing the window.
    dialog->size_range(SHARE_DIALOG_WIDTH, SHARE_DIALOG_HEIGHT, SHARE_DIALOG_WIDTH,
                       SHARE_DIALOG_HEIGHT);
    dialog->callback(on_window);
    open_dialog = dialog;
    dialog->show();
    Fl_Group::current(previous);
}

}  // namespace desktop
