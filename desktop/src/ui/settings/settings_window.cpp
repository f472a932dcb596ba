/*
 * Builds the settings window: tab buttons on the left, five panels stacked at one spot in a scroll
 * area, and a bar with the reset and save buttons. The tab buttons share a Tabs record, through
 * which show_tab reveals one panel, folds the others and resets the scroll position. Controls here
 * report by posting UI messages. current_window points at the window built last, until it is
 * closed or destroyed. Closing hides the window at once and leaves its deletion to FLTK's event
 * loop.
 */
#include "ui/settings/settings_window.hpp"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Scroll.H>

#include <array>
#include <memory>
#include <utility>

#include "desktop/ui_message.hpp"
#include "i18n/i18n.hpp"
#include "ui/settings/about_panel.hpp"
#include "ui/settings/audio_panel.hpp"
#include "ui/settings/credits_panel.hpp"
#include "ui/settings/general_panel.hpp"
#include "ui/settings/keybinds.hpp"
#include "ui/widgets/builders.hpp"
#include "ui/widgets/flex.hpp"
#include "ui/widgets/palette.hpp"

namespace desktop::settings {

namespace palette = ui::widgets::palette;
using ui::widgets::Flex;

namespace {

constexpr int WIDTH = 700;
constexpr int HEIGHT = 630;
// What is left of HEIGHT, 630 - 580 = 50 pixels, goes to the bottom bar.
constexpr int BODY_HEIGHT = 580;
constexpr int NAV_WIDTH = 140;
// NAV_WIDTH plus a margin of 10 pixels; a change to one needs a change to the other.
constexpr int PANEL_X = 150;
constexpr int PANEL_Y = 10;
// The position is the tab index, so the order must match that of the panels in
// build_settings_window.
constexpr std::array<const char*, 5> TAB_KEYS = {"tab-general", "tab-audio", "tab-keyboard",
                                                 "tab-credits", "tab-about"};

// Plain pointers to widgets that the window owns. The tab buttons hold the record, so it goes away
// with them.
struct Tabs {
    Fl_Scroll* scroll = nullptr;
    std::array<Flex*, 5> panels{};
    // Folding sets a panel's own height to 0, so the full height has to be kept here to unfold it.
    std::array<int, 5> heights{};  // as built
    std::array<Fl_Button*, 5> buttons{};
};

// The scroll area counts hidden children too: they are folded to no height, so that only the
// shown panel decides whether it scrolls.
void fold_hidden_panels(Tabs& tabs) {
    for (std::size_t i = 0; i < tabs.panels.size(); ++i) {
        Flex& panel = *tabs.panels[i];
        panel.resize(panel.x(), panel.y(), panel.w(), panel.visible() ? tabs.heights[i] : 0);
    }
}

// A tab button carries its index and the shared list of tabs.
class TabButton : public Fl_Button {
  public:
    TabButton(std::shared_ptr<Tabs> tabs, std::size_t index)
        : Fl_Button(0, 0, 0, 0), tabs(std::move(tabs)), index(index) {}

    std::shared_ptr<Tabs> tabs;
    std::size_t index;
};

void tab_look(Fl_Button& button, bool selected) {
    button.color(selected ? palette::ACCENT_BLUE : palette::PANEL);
    // The pressed colour equals the normal one, so a tab does not change colour while the mouse
    // button is down.
    button.selection_color(button.color());
    button.labelcolor(selected ? palette::WHITE : palette::DIM_TEXT);
}

// The window knows its shown tab, so that a rebuild in its place can show the same.
class SettingsWindow : public Fl_Double_Window {
  public:
    SettingsWindow(int x, int y) : Fl_Double_Window(x, y, WIDTH, HEIGHT) {}
    ~SettingsWindow() override;

    std::size_t shown = 0;
};

SettingsWindow* current_window = nullptr;

// Deletion can come after a newer window has become current, so the pointer is cleared only if it
// still names this one.
SettingsWindow::~SettingsWindow() {
    if (current_window == this) {
        current_window = nullptr;
    }
}

// `index` must be below 5. The steps depend on their order: folding reads which panel is visible,
// and scrolling comes after the heights are right.
void show_tab(Tabs& tabs, std::size_t index) {
    for (std::size_t i = 0; i < tabs.panels.size(); ++i) {
        if (i == index) {
            tabs.panels[i]->show();
        } else {
            tabs.panels[i]->hide();
        }
        tab_look(*tabs.buttons[i], i == index);
    }
    fold_hidden_panels(tabs);
    // Back to the top. FLTK counts scroll positions from the top of all the panels' box, so
    // its origin would cut off their 10-px margin: move back to where they were built.
    const Flex& shown = *tabs.panels[index];
    // scroll_to shifts the children by the old position minus the new, which here is PANEL_Y -
    // shown.y(): a panel scrolled up to y = -190 moves down by 200, back to 10.
    tabs.scroll->scroll_to(tabs.scroll->xposition() + shown.x() - PANEL_X,
                           tabs.scroll->yposition() + shown.y() - PANEL_Y);
    // The cast relies on the scroll area sitting directly in a SettingsWindow.
    static_cast<SettingsWindow*>(tabs.scroll->window())->shown = index;
    tabs.scroll->window()->redraw();
}

void on_tab(Fl_Widget* widget, void*) {
    auto& tab = *static_cast<TabButton*>(widget);
    show_tab(*tab.tabs, tab.index);
}

// The pointer is cleared at once, so open_settings_window stops returning a window that is about
// to go. Fl::delete_widget defers the deletion, which lets a callback of one of the window's own
// buttons return before that button is destroyed.
void close_window(Fl_Window& window) {
    if (current_window == &window) {
        current_window = nullptr;
    }
    window.hide();
    Fl::delete_widget(&window);
}

void on_window(Fl_Widget* widget, void*) {
    // Escape reaches the callback too; only the close request closes.
    if (Fl::event() != FL_CLOSE) {
        return;
    }
    post_ui_message(UiMessage::SettingsClosed{});
    close_window(*static_cast<Fl_Window*>(widget));
}

void on_reset(Fl_Widget*, void*) {
    post_ui_message(UiMessage::ResetSettings{});
}

// The save is posted ahead of the close, so a receiver that takes messages in turn handles it
// first.
void on_save_and_close(Fl_Widget* widget, void*) {
    post_ui_message(UiMessage::SaveSettings{});
    post_ui_message(UiMessage::SettingsClosed{});
    close_window(*widget->window());
}

// Runs before the panels exist. The buttons hold the shared record and not its contents, so they
// see the panels filled in later.
void build_navigation(const std::shared_ptr<Tabs>& tabs) {
    auto* column = new Flex(Flex::Direction::Column, 0, 0, NAV_WIDTH, BODY_HEIGHT);
    column->box(FL_FLAT_BOX);
    column->color(palette::PANEL);
    column->margin(8, 12, 8, 12);
    column->gap(4);
    for (std::size_t i = 0; i < TAB_KEYS.size(); ++i) {
        auto* button = new TabButton(tabs, i);
        button->copy_label(i18n::tr(TAB_KEYS[i]).c_str());
        button->box(FL_FLAT_BOX);
        button->labelsize(13);
        button->align(ui::widgets::ALIGN_INSIDE_LEFT);
        button->callback(&on_tab);
        // Tab 0 starts out selected, which is why build_settings_window can skip show_tab for it.
        tab_look(*button, i == 0);
        column->fixed(button, 32);
        tabs->buttons[i] = button;
    }
    new Fl_Box(0, 0, 0, 0);  // the rest of the column
    column->end();
}

void build_bottom_bar() {
    auto* bar = new Flex(Flex::Direction::Row, 0, BODY_HEIGHT, WIDTH, HEIGHT - BODY_HEIGHT);
    bar->box(FL_FLAT_BOX);
    bar->color(palette::WINDOW_BG);
    bar->margin(20, 8, 20, 8);
    bar->gap(10);
    // This empty box and the one at the end have no fixed size; they fill what the buttons leave
    // and keep them in the middle.
    new Fl_Box(0, 0, 0, 0);
    auto* reset = ui::widgets::secondary_button(i18n::tr("reset-defaults"));
    reset->callback(&on_reset);
    bar->fixed(reset, 180);
    auto* save = ui::widgets::accent_button(i18n::tr("save-and-close"), palette::ACCENT_BLUE);
    save->callback(&on_save_and_close);
    bar->fixed(save, 180);
    new Fl_Box(0, 0, 0, 0);
    bar->end();
}

}  // namespace

Fl_Window* build_settings_window(const client::config::Settings& settings,
                                 const audio::DeviceInfoList& inputs,
                                 const audio::DeviceInfoList& outputs,
                                 audio::SharedF32 output_level, audio::SharedF32 input_level,
                                 ParentRect parent, std::size_t first_tab) {
    // Without this, the new window would become a child of any group still open for building.
    Fl_Group::current(nullptr);
    auto tabs = std::make_shared<Tabs>();
    // A parent at x = 100 and 1000 wide gives 100 + 300 / 2 = 250. A parent narrower than the
    // window gives a negative offset, and the window sticks out on both sides.
    auto* window =
        new SettingsWindow(parent.x + (parent.w - WIDTH) / 2, parent.y + (parent.h - HEIGHT) / 2);
    window->copy_label(i18n::tr("settings-title").c_str());
    window->color(palette::WINDOW_BG);
    window->callback(&on_window);

    build_navigation(tabs);

    // The new scroll area becomes FLTK's current group, so the panels built before its end() land
    // inside it.
    auto* scroll = new Fl_Scroll(NAV_WIDTH, 0, WIDTH - NAV_WIDTH, BODY_HEIGHT);
    scroll->box(FL_FLAT_BOX);
    scroll->color(palette::WINDOW_BG);
    scroll->scrollbar_size(8);
    tabs->scroll = scroll;
    tabs->panels[0] = build_general_panel(settings, PANEL_X, PANEL_Y);
    tabs->panels[1] = build_audio_panel(*window, settings, inputs, outputs, std::move(output_level),
                                        std::move(input_level), PANEL_X, PANEL_Y);
    tabs->panels[2] = build_keybinds_panel(*window, settings, PANEL_X, PANEL_Y);
    tabs->panels[3] = build_credits_panel(PANEL_X, PANEL_Y);
    tabs->panels[4] = build_about_panel(PANEL_X, PANEL_Y);
    scroll->end();
    // Heights are recorded before the first fold, while the panels still have their built size.
    for (std::size_t i = 0; i < tabs->panels.size(); ++i) {
        tabs->heights[i] = tabs->panels[i]->h();
    }
    fold_hidden_panels(*tabs);

    build_bottom_bar();
    window->end();
    // An index out of range is ignored and leaves the first tab selected.
    if (first_tab != 0 && first_tab < tabs->panels.size()) {
        show_tab(*tabs, first_tab);
    }
    window->show();
    // Replaces an earlier window that is still open without closing it; that one stays on screen
    // until it is closed itself.
    current_window = window;
    return window;
}

Fl_Window* open_settings_window() {
    return current_window;
}

// A window of another kind gives 0, the same answer as the first tab.
std::size_t shown_tab(const Fl_Window& window) {
    const auto* settings_window = dynamic_cast<const SettingsWindow*>(&window);
    return settings_window ? settings_window->shown : 0;
}

void discard_settings_window(Fl_Window& window) {
    close_window(window);
}

}  // namespace desktop::settings
