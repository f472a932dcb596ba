/*
 * Builds a borderless popup for one user and turns what is done in it into UI messages. The
 * builder hands the window its starting state, and the control callbacks find their way back to it
 * through the enclosing window, post a message with the stored id and hide it. While the popup is
 * open it hooks FLTK's event dispatch, so that a press elsewhere or Escape closes it too. Closing
 * that way still posts a volume that was changed but not yet sent.
 */
#include "user_popup.hpp"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Hor_Slider.H>

#include <cmath>
#include <limits>

#include "desktop/sidebar.hpp"
#include "desktop/ui_message.hpp"
#include "i18n/i18n.hpp"
#include "ui/widgets/builders.hpp"
#include "ui/widgets/flex.hpp"
#include "ui/widgets/palette.hpp"
#include "ui/widgets/slider.hpp"

namespace desktop {
namespace {

namespace palette = ui::widgets::palette;
using ui::widgets::Flex;

// One slider step is 0.05, fifty times this, so the tolerance swallows rounding between double and
// float but not a step.
constexpr float MOVED_BY = 0.001F;

// The popup's rules are in the button grey, lighter than the kit's separators.
void popup_separator(Flex& column) {
    auto* rule = new Fl_Box(0, 0, 0, 0);
    rule->box(FL_FLAT_BOX);
    rule->color(palette::BUTTON);
    column.fixed(rule, 1);
}

class UserPopup : public Fl_Double_Window {
  public:
    UserPopup(int x, int y, int w, int h, std::uint64_t id, std::string name, float volume,
              bool locally_muted)
        : Fl_Double_Window(x, y, w, h),
          id(id),
          name(std::move(name)),
          opened_volume(volume),
          opened_muted(locally_muted) {}

    // Covers a popup destroyed without hide(): the static pointer and the dispatch hook must not
    // outlive the object.
    ~UserPopup() override { stop_watching(); }

    // A borderless window gets the keyboard focus from no window manager, so no focus loss
    // tells of a click elsewhere: every event of the program is looked at while it is open.
    void show() override {
        Fl_Double_Window::show();
        if (open_popup != this) {
            stop_watching();
            previous_dispatch = Fl::event_dispatch();
            open_popup = this;
            Fl::event_dispatch(watch_events);
        }
    }

    void hide() override {
        stop_watching();
        Fl_Double_Window::hide();
    }

    int handle(int event) override {
        // An unfocus that comes when the window is no longer shown goes to the base class, so it
        // posts no second volume message.
        if (event == FL_UNFOCUS && shown()) {
            focus_lost();
            return 1;
        }
        return Fl_Double_Window::handle(event);
    }

    void focus_lost() {
        const float value = static_cast<float>(slider->value());
        // Opened at 1.0 and left at 1.05, the popup posts 1.05; left untouched, it posts nothing.
        // This catches changes made without a mouse release, such as by keyboard, which on_slider
        // only displays. Escape comes through here as well, so it keeps the new volume and does
        // not cancel it.
        if (std::fabs(value - opened_volume) > MOVED_BY) {
            post_ui_message(UiMessage::SetUserVolume{value, id, name});
        }
        hide();
    }

    // A press in another window closes the popup and still reaches that window; Escape,
    // wherever the keyboard is, closes it and goes no further.
    static int watch_events(int event, Fl_Window* window) {
        // Read first: closing the popup ends the watch.
        const Fl_Event_Dispatch next = previous_dispatch;
        UserPopup* popup = open_popup;
        if (popup && popup->shown()) {
            if (event == FL_PUSH && window != popup) {
                popup->focus_lost();
            } else if ((event == FL_KEYBOARD || event == FL_SHORTCUT) &&
                       Fl::event_key() == FL_Escape) {
                popup->focus_lost();
                return 1;
            }
        }
        // Fl::handle_ is FLTK's own delivery beneath the dispatch hook; Fl::handle would come
        // straight back to this function while the hook is set.
        return next ? next(event, window) : Fl::handle_(event, window);
    }

    void stop_watching() {
        // Does nothing for a popup that does not hold the watch, so hide() and the destructor can
        // both call it.
        if (open_popup == this) {
            Fl::event_dispatch(previous_dispatch);
            previous_dispatch = nullptr;
            open_popup = nullptr;
        }
    }

    static inline UserPopup* open_popup = nullptr;
    static inline Fl_Event_Dispatch previous_dispatch = nullptr;

    std::uint64_t id;
    std::string name;
    // The volume at opening, kept unchanged as the reference for focus_lost().
    float opened_volume;
    bool opened_muted;
    Fl_Hor_Slider* slider = nullptr;
    Fl_Box* percent = nullptr;
};

// The controls sit in nested Flex groups, and window() climbs past those to the nearest window.
// The cast is unchecked, so pass only widgets that live inside a UserPopup.
UserPopup& popup_of(Fl_Widget* widget) {
    return *static_cast<UserPopup*>(widget->window());
}

void show_percent(UserPopup& popup) {
    const int percent = percent_of(static_cast<float>(popup.slider->value()));
    // The string is a temporary, so the label has to be copied; label() would keep a dangling
    // pointer.
    popup.percent->copy_label((std::to_string(percent) + "%").c_str());
    popup.percent->redraw_label();
}

void on_slider(Fl_Widget* widget, void*) {
    UserPopup& popup = popup_of(widget);
    show_percent(popup);
    // Changes during a drag only refresh the percentage. The release posts the final value once
    // and closes the popup, even if the slider did not move.
    if (Fl::event() == FL_RELEASE) {
        post_ui_message(UiMessage::SetUserVolume{static_cast<float>(popup.slider->value()),
                                                 popup.id, popup.name});
        popup.hide();
    }
}

void on_mute(Fl_Widget* widget, void*) {
    UserPopup& popup = popup_of(widget);
    // Posts the opposite of the state at opening, which is also the state the button's caption was
    // chosen from.
    post_ui_message(UiMessage::SetUserMuted{!popup.opened_muted, popup.id, popup.name});
    popup.hide();
}

void on_reset(Fl_Widget* widget, void*) {
    UserPopup& popup = popup_of(widget);
    post_ui_message(UiMessage::ResetUserAudio{popup.id, popup.name});
    popup.hide();
}

void on_watch(Fl_Widget* widget, void*) {
    UserPopup& popup = popup_of(widget);
    post_ui_message(UiMessage::WatchStream{popup.id});
    popup.hide();
}

}  // namespace

bool describe_user_popup(const Fl_Widget& widget, std::uint64_t& id, std::string& name) {
    // Any other widget fails the cast, and then id and name are left as the caller had them.
    const auto* popup = dynamic_cast<const UserPopup*>(&widget);
    if (!popup) {
        return false;
    }
    id = popup->id;
    name = popup->name;
    return true;
}

int popup_top(int y, int height) {
    // Subtracting in 64 bits keeps a y near the lowest int from overflowing. A y of 500 and a
    // height of 200 give 300.
    const long long top = static_cast<long long>(y) - height;
    if (top < std::numeric_limits<int>::min()) {
        return std::numeric_limits<int>::min();
    }
    return static_cast<int>(top);
}

std::unique_ptr<Fl_Window> build_user_popup(std::uint64_t id, const std::string& name, float volume,
                                            bool locally_muted, bool live, int x, int y) {
    // Needed before the window exists, because popup_top() uses it to put the bottom edge at y.
    const int height = live ? POPUP_HEIGHT_LIVE : POPUP_HEIGHT;
    Fl_Group* previous = Fl_Group::current();
    // FLTK adds a new widget to the current group, so without this the popup would become a child
    // of whatever group the caller has open. The caller's group is put back at the end.
    Fl_Group::current(nullptr);
    auto popup = std::make_unique<UserPopup>(x, popup_top(y, height), POPUP_WIDTH, height, id, name,
                                             volume, locally_muted);
    popup->clear_border();
    popup->box(FL_FLAT_BOX);
    popup->color(palette::WINDOW_BG);

    // The popup became the current group when it was constructed, so the column lands in it.
    // Widgets made with new here belong to their parent group and are deleted with it.
    auto* column = new Flex(Flex::Direction::Column, 0, 0, POPUP_WIDTH, height);
    column->margin(12, 8, 12, 8);
    column->gap(4);

    auto* title = new Fl_Box(0, 0, 0, 0);
    title->copy_label(i18n::tr("user-volume").c_str());
    title->align(FL_ALIGN_INSIDE | FL_ALIGN_LEFT);
    title->labelsize(12);
    title->labelfont(FL_HELVETICA_BOLD);
    title->labelcolor(palette::TEXT);
    column->fixed(title, 18);

    auto* volume_row = new Flex(Flex::Direction::Row);
    volume_row->gap(6);
    popup->slider = new ui::widgets::Slider(0, 0, 0, 0);
    popup->slider->bounds(0.0, 2.0);
    popup->slider->step(0.05);
    popup->slider->value(volume);
    popup->slider->selection_color(palette::ACCENT_BLUE);
    popup->percent = new Fl_Box(0, 0, 0, 0);
    popup->percent->labelsize(11);
    popup->percent->labelcolor(palette::DIM_TEXT);
    volume_row->fixed(popup->percent, 36);
    volume_row->end();
    column->fixed(volume_row, 22);
    // The release flag fires even without a change, so a plain click on the slider also reaches
    // on_slider and closes the popup.
    popup->slider->when(FL_WHEN_CHANGED | FL_WHEN_RELEASE_ALWAYS);
    popup->slider->callback(on_slider);
    // Setting value() in code runs no callback, so the first percentage is written by hand. Both
    // slider and percent must be set by now.
    show_percent(*popup);

    popup_separator(*column);
    Fl_Button* mute = locally_muted
                          ? ui::widgets::accent_button(i18n::tr("unmute"), palette::DANGER_RED)
                          : ui::widgets::secondary_button(i18n::tr("mute"));
    column->fixed(mute, 26);
    mute->callback(on_mute);
    popup_separator(*column);
    Fl_Button* reset = ui::widgets::secondary_button(i18n::tr("reset-audio"));
    column->fixed(reset, 26);
    reset->callback(on_reset);
    if (live) {
        Fl_Button* watch =
            ui::widgets::accent_button(i18n::tr("watch-stream"), palette::ACCENT_BLUE);
        column->fixed(watch, 26);
        watch->callback(on_watch);
        popup_separator(*column);
    }
    column->end();
    popup->end();
    Fl_Group::current(previous);
    return popup;
}

}  // namespace desktop
