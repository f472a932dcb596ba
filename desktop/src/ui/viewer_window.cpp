/*
 * Builds the window in which one sharer's stream is watched, with a control bar under the picture.
 * Its callbacks change little themselves: they find the ViewerShell around the widget, take the
 * sharer's id from it and post a UiMessage for the shell to handle. The mute state lives in the
 * ViewerShell, so the button's look and the message sent both follow from it.
 */
#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>

#include <algorithm>

#include "desktop/ui_message.hpp"
#include "desktop/viewer.hpp"
#include "i18n/i18n.hpp"
#include "ui/widgets/builders.hpp"
#include "ui/widgets/flex.hpp"
#include "ui/widgets/palette.hpp"
#include "ui/window_icon.hpp"

namespace desktop {
namespace {

namespace palette = ui::widgets::palette;
using ui::widgets::Flex;

constexpr int VOLUME_WIDTH = 120;
constexpr int MUTE_WIDTH = 90;
constexpr int STOP_WIDTH = 120;

// The window keeps what its callbacks need: whose share it shows and the mute state.
class ViewerShell : public Fl_Double_Window {
  public:
    ViewerShell(int x, int y, int w, int h, std::uint64_t sharer)
        : Fl_Double_Window(x, y, w, h), sharer(sharer) {}
    std::uint64_t sharer;
    bool muted = false;
};

// The cast is unchecked, so this is only for widgets placed inside a ViewerShell. The window
// itself must not be passed: window() is null for a top-level window, which is why on_window()
// casts its own widget.
ViewerShell& shell_of(Fl_Widget* widget) {
    return *static_cast<ViewerShell*>(widget->window());
}

void on_window(Fl_Widget* widget, void*) {
    // FLTK also runs a window's callback for the Escape key; only a real close request ends the
    // watching. Setting this callback replaces FLTK's default one, so the window has to be hidden
    // here.
    if (Fl::event() == FL_CLOSE) {
        post_ui_message(UiMessage::StopWatching{static_cast<ViewerShell*>(widget)->sharer});
        widget->hide();
    }
}

void on_volume(Fl_Widget* widget, void*) {
    const auto* slider = static_cast<Fl_Hor_Slider*>(widget);
    post_ui_message(
        UiMessage::SetStreamVolume{shell_of(widget).sharer, static_cast<float>(slider->value())});
}

void style_mute(Fl_Button& button, bool muted) {
    // The label names what a click will do, not the present state, so a muted stream shows
    // "unmute". copy_label() is needed because the translated string is gone after this line and
    // label() would keep only the pointer.
    button.copy_label(i18n::tr(muted ? "unmute" : "mute").c_str());
    const Fl_Color colour = muted ? palette::DANGER_RED : palette::BUTTON;
    button.color(colour);
    // FLTK paints a pressed button in its selection colour; the same colour for both keeps it from
    // flashing another one.
    button.selection_color(colour);
    button.labelcolor(muted ? palette::WHITE : palette::TEXT);
    button.redraw();
}

void on_mute(Fl_Widget* widget, void*) {
    ViewerShell& shell = shell_of(widget);
    // Flipped before posting, so the message carries the new state rather than a request to
    // toggle, and the button is styled to match.
    shell.muted = !shell.muted;
    post_ui_message(UiMessage::SetStreamMuted{shell.sharer, shell.muted});
    style_mute(*static_cast<Fl_Button*>(widget), shell.muted);
}

// The shell closes the window when it handles the message.
void on_stop(Fl_Widget* widget, void*) {
    post_ui_message(UiMessage::StopWatching{shell_of(widget).sharer});
}

Fl_Button* bar_button(Flex& bar, const std::string& label, int width, Fl_Callback* callback) {
    Fl_Button* button = ui::widgets::secondary_button(label);
    button->selection_color(palette::BUTTON);
    bar.fixed(button, width);
    button->callback(callback);
    return button;
}

}  // namespace

WindowSize viewer_window_size(int work_width, int work_height) {
    // Negative sides become 0. A work area 1000 wide allows 900, or VIEWER_START_WIDTH if that is
    // smaller. The bar's height is added after the limit, so the picture's share is not reduced by
    // it.
    const auto ninety_percent = [](int side) { return std::max(static_cast<int>(0.9 * side), 0); };
    return {std::min(ninety_percent(work_width), static_cast<int>(VIEWER_START_WIDTH)),
            std::min(ninety_percent(work_height), static_cast<int>(VIEWER_START_HEIGHT)) +
                VIEWER_BAR_HEIGHT};
}

std::string viewer_title(const std::string& name, std::uint32_t width, std::uint32_t height) {
    return i18n::tr("viewer-title", {{"name", name}, {"width", width}, {"height", height}});
}

ViewerWindow build_viewer_window(std::uint64_t sharer_id, const std::string& name,
                                 client::SteadyInstant opened_at) {
    int area_x = 0;
    int area_y = 0;
    int area_w = 0;
    int area_h = 0;
    Fl::screen_work_area(area_x, area_y, area_w, area_h, 0);
    const WindowSize size = viewer_window_size(area_w, area_h);

    ViewerWindow viewer;
    viewer.sharer_id = sharer_id;
    viewer.peer_name = name;
    viewer.rate_window_start = opened_at;
    viewer.buffer = std::make_shared<ViewerFrameBuffer>();

    Fl_Group* previous = Fl_Group::current();
    // FLTK adds a new widget to the current group, so with a group open the shell would become a
    // subwindow of it. The previous group is put back once the shell is built.
    Fl_Group::current(nullptr);
    auto shell = std::make_unique<ViewerShell>(
        (area_w - size.width) / 2, (area_h - size.height) / 2, size.width, size.height, sharer_id);
    shell->copy_label(viewer_title(name, VIEWER_START_WIDTH, VIEWER_START_HEIGHT).c_str());
    shell->color(FL_BLACK);
    ui::set_window_icon(*shell);

    auto* column = new Flex(Flex::Direction::Column, 0, 0, size.width, size.height);
    // The buffer is shared between the returned viewer and the widget that draws it, so replacing
    // the picture through one shows in the other.
    viewer.frame_area = new ViewerFrameArea(viewer.buffer);

    auto* bar = new Flex(Flex::Direction::Row);
    bar->box(FL_FLAT_BOX);
    bar->color(palette::SIDEBAR);
    bar->margin(6, 2, 6, 2);
    bar->gap(4);
    viewer.volume = ui::widgets::styled_slider(*bar, 0.0, 1.0, 1.0, 0.05);
    viewer.volume->color(palette::BUTTON);
    bar->fixed(viewer.volume, VOLUME_WIDTH);
    viewer.volume->callback(on_volume);
    ui::widgets::separator(*bar);
    viewer.mute = bar_button(*bar, i18n::tr("mute"), MUTE_WIDTH, on_mute);
    ui::widgets::separator(*bar);
    viewer.stop = bar_button(*bar, i18n::tr("stop-watching"), STOP_WIDTH, on_stop);
    ui::widgets::separator(*bar);
    viewer.stats_label = new Fl_Box(0, 0, 0, 0, "--");
    viewer.stats_label->align(FL_ALIGN_RIGHT | FL_ALIGN_INSIDE);
    viewer.stats_label->labelsize(10);
    viewer.stats_label->labelcolor(palette::HINT_GREY);
    // Widgets join the group that is still open, so the order matters: the bar is ended before the
    // column, and the column before the shell.
    bar->end();
    column->fixed(bar, VIEWER_BAR_HEIGHT);
    column->end();

    shell->end();
    shell->resizable(column);
    shell->size_range(VIEWER_MIN_WIDTH, VIEWER_MIN_HEIGHT);
    shell->callback(on_window);
    shell->show();
    Fl_Group::current(previous);
    // The shell owns its child widgets, as FLTK groups do. The pointers to the picture area,
    // slider, buttons and label in the viewer are therefore valid only as long as this window
    // exists.
    viewer.window = std::move(shell);
    return viewer;
}

}  // namespace desktop
