/*
 * Builds the keyboard settings rows and keeps them in step with the key recorder. A click on a
 * Record button arms or disarms the recorder; the outcome comes back through poll, a repeating
 * timer that updates the row and posts the change as a UI message. Buttons and timer share one
 * Panel through shared pointers, so it outlives whichever of them goes first. The timer ends
 * itself when it finds the window deleted or hidden.
 */
#include "ui/settings/keybinds.hpp"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "desktop/ui_message.hpp"
#include "i18n/i18n.hpp"
#include "ui/settings/key_recorder.hpp"
#include "ui/widgets/builders.hpp"
#include "ui/widgets/palette.hpp"

namespace desktop::settings {

using client::config::KeybindAction;
namespace palette = ui::widgets::palette;

namespace {

constexpr double POLL_SECONDS = 0.05;

// The widgets belong to their FLTK parents; these pointers are good only while the window exists.
struct Row {
    KeybindAction action;
    Fl_Box* combination;
    Fl_Button* record;
};

// The tracker notices when FLTK deletes the window, which lets the timer check for that without
// touching a dead widget.
struct Panel {
    Fl_Widget_Tracker window;
    std::vector<Row> rows;

    explicit Panel(Fl_Window& w) : window(&w) {}
};

// Carries what its click needs, for as long as the button lives.
class RecordButton : public Fl_Button {
  public:
    RecordButton(std::shared_ptr<Panel> panel, std::size_t row)
        : Fl_Button(0, 0, 0, 0), panel(std::move(panel)), row(row) {}

    std::shared_ptr<Panel> panel;
    // An index and not a pointer, because the vector may move its rows while more are added.
    std::size_t row;
};

// An empty bind means that none is set. copy_label keeps its own copy, so the text passed in may
// be temporary.
void show_bind(Fl_Box& label, const std::string& bind) {
    if (bind.empty()) {
        label.copy_label(i18n::tr("keybind-not-set").c_str());
        label.labelcolor(palette::HINT_GREY);
    } else {
        label.copy_label(bind.c_str());
        label.labelcolor(palette::ACCENT_BLUE);
    }
    label.redraw();
}

void idle_look(Fl_Button& button) {
    button.copy_label(i18n::tr("keybind-record").c_str());
    button.color(palette::BUTTON);
    button.labelcolor(palette::TEXT);
    button.redraw();
}

void on_record(Fl_Widget* widget, void*) {
    auto& click = *static_cast<RecordButton*>(widget);
    Row& row = click.panel->rows[click.row];
    // A second press on the armed row's button stops the recording without leaving an outcome for
    // poll.
    if (armed_action() == row.action) {
        disarm_recording();
        idle_look(*row.record);
        return;
    }
    for (Row& other : click.panel->rows) {
        if (&other != &row) {
            idle_look(*other.record);
        }
    }
    arm_recording(row.action);
    row.record->copy_label("...");
    row.record->color(palette::ACTIVE);
    row.record->labelcolor(palette::WHITE);
    row.record->redraw();
    row.combination->copy_label(i18n::tr("keybind-press-combo").c_str());
    row.combination->labelcolor(palette::WARNING_AMBER);
    row.combination->redraw();
}

Row* row_of(Panel& panel, KeybindAction action) {
    for (Row& row : panel.rows) {
        if (row.action == action) {
            return &row;
        }
    }
    return nullptr;
}

// `data` is a heap-allocated shared_ptr that belongs to the timer. It is passed on with each
// repeat and freed on the one path that does not repeat.
void poll(void* data) {
    auto* holder = static_cast<std::shared_ptr<Panel>*>(data);
    Panel& panel = **holder;
    // The deleted check must come first: the tracker's widget() is null once the window is gone.
    if (panel.window.deleted() || !panel.window.widget()->visible()) {
        // A recording left armed would catch the next unused key in any window.
        disarm_recording();
        // The slots are process-wide, so an outcome left here would be applied by the next panel's
        // timer.
        take_recorded();
        take_cancelled();
        take_cleared();
        delete holder;
        return;
    }
    if (auto recorded = take_recorded()) {
        if (Row* row = row_of(panel, recorded->action)) {
            show_bind(*row->combination, recorded->bind);
            idle_look(*row->record);
        }
        // Posted even if no row shows the action; the row only affects the display.
        post_ui_message(UiMessage::KeybindRecorded{recorded->action, recorded->bind});
    }
    if (take_cancelled()) {
        for (Row& row : panel.rows) {
            idle_look(*row.record);
        }
    }
    if (auto cleared = take_cleared()) {
        if (Row* row = row_of(panel, *cleared)) {
            show_bind(*row->combination, "");
            idle_look(*row->record);
        }
        // An empty bind is how a cleared key is reported.
        post_ui_message(UiMessage::KeybindRecorded{*cleared, ""});
    }
    Fl::repeat_timeout(POLL_SECONDS, &poll, data);
}

// The first matching entry wins, and a missing entry looks the same as an empty bind.
std::string bind_of(const client::config::Settings& settings, KeybindAction action) {
    for (const auto& entry : settings.keybinds) {
        if (entry.action == action) {
            return entry.bind;
        }
    }
    return "";
}

}  // namespace

// The window must be visible by the time the first timeout runs; otherwise poll takes it for
// closed and stops for good.
ui::widgets::Flex* build_keybinds_panel(Fl_Window& window, const client::config::Settings& settings,
                                        int x, int y) {
    install_key_recorder();
    using ui::widgets::Flex;
    auto panel = std::make_shared<Panel>(window);
    auto* column = new Flex(Flex::Direction::Column, x, y, 530, 400);
    column->gap(8);
    ui::widgets::section_header(*column, "⌨", i18n::tr("keybinds-header"));

    const std::pair<KeybindAction, const char*> actions[] = {
        {KeybindAction::ToggleMute, "action-toggle-mute"},
        {KeybindAction::ToggleDeafen, "action-toggle-deafen"},
        {KeybindAction::ToggleScreenShare, "action-toggle-share"},
    };
    for (const auto& [action, label_key] : actions) {
        auto* line = new Flex(Flex::Direction::Row);
        line->gap(10);
        auto* label = new Fl_Box(0, 0, 0, 0);
        label->copy_label(i18n::tr(label_key).c_str());
        label->align(ui::widgets::ALIGN_INSIDE_LEFT);
        label->labelsize(13);
        label->labelcolor(palette::TEXT);
        line->fixed(label, 150);
        auto* combination = new Fl_Box(FL_BORDER_BOX, 0, 0, 0, 0, nullptr);
        combination->color(palette::PANEL);
        combination->labelsize(13);
        combination->align(FL_ALIGN_CENTER);
        show_bind(*combination, bind_of(settings, action));
        // The size before the push_back below is the index this row will get: 0 for the first, 1
        // for the second.
        auto* record = new RecordButton(panel, panel->rows.size());
        record->callback(&on_record);
        record->box(FL_FLAT_BOX);
        record->labelsize(12);
        idle_look(*record);
        line->fixed(record, 80);
        // Makes the column the current group again, so the next row lands beside this one and not
        // inside it.
        line->end();
        column->fixed(line, 35);
        panel->rows.push_back({action, combination, record});
    }
    ui::widgets::caption_label(*column, i18n::tr("keybinds-hint"));
    column->end();
    column->hide();
    // The timer gets its own shared_ptr, which keeps the Panel alive after the window has deleted
    // the buttons.
    Fl::add_timeout(POLL_SECONDS, &poll, new std::shared_ptr<Panel>(panel));
    return column;
}

}  // namespace desktop::settings
