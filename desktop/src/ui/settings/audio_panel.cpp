/*
 * Builds the Audio column and wires its controls to the rest of the program. A control's callback
 * receives the column's shared state, updates the captions or meters that depend on it, and posts
 * a UI message with the new value. The meters take another path: a timer asks them to redraw, and
 * they read the shared levels while drawing. The state lives inside the column widget, so the
 * callbacks' pointers stay valid as long as the column exists.
 */
#include "ui/settings/audio_panel.hpp"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Hor_Slider.H>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/sidebar.hpp"
#include "desktop/ui_message.hpp"
#include "i18n/i18n.hpp"
#include "ui/settings/audio_lines.hpp"
#include "ui/text.hpp"
#include "ui/widgets/builders.hpp"
#include "ui/widgets/meter.hpp"
#include "ui/widgets/palette.hpp"

namespace desktop::settings {

namespace meter = ui::widgets::meter;
namespace palette = ui::widgets::palette;
using ui::widgets::Flex;

namespace {

// Used for the first tick and the repeats, so the meters refresh about eight times a second.
constexpr double METER_SECONDS = 0.125;

// Relaxed order is enough, as the value stands alone and no other data is read on the strength of
// it.
float level_of(const audio::SharedF32& level) {
    return level->load(std::memory_order_relaxed);
}

meter::Rect area_of(const Fl_Widget& widget) {
    return {widget.x(), widget.y(), widget.w(), widget.h()};
}

// The kit's level meter over the App's shared playback level.
class OutputMeter : public Fl_Box {
  public:
    explicit OutputMeter(audio::SharedF32 level) : Fl_Box(0, 0, 0, 0), level_(std::move(level)) {
        box(FL_FLAT_BOX);
        color(palette::PANEL);
    }
    // The level is read afresh at each draw, so a redraw request is all it takes to update the
    // meter.
    void draw() override {
        meter::paint_meter(
            meter::level_meter_geometry(area_of(*this), level_of(level_), palette::DIM_TEXT));
    }

  private:
    audio::SharedF32 level_;
};

// The kit's voice-activity meter over the shared capture level and the panel's threshold.
class InputMeter : public Fl_Box {
  public:
    // The meter sees the threshold as const; the sensitivity callback changes the same float
    // through the column's state, and the next draw picks it up.
    InputMeter(audio::SharedF32 level, std::shared_ptr<const float> threshold)
        : Fl_Box(0, 0, 0, 0), level_(std::move(level)), threshold_(std::move(threshold)) {
        box(FL_FLAT_BOX);
        color(palette::PANEL);
    }
    void draw() override {
        meter::paint_meter(
            meter::vad_meter_geometry(area_of(*this), level_of(level_), *threshold_));
    }

  private:
    audio::SharedF32 level_;
    std::shared_ptr<const float> threshold_;
};

// What the callbacks share; lives as long as the panel's widgets.
struct Controls {
    // Names in the order of the choice's items, shifted by one for the default item. Callbacks
    // look positions up here, so the order must not change while the choice stands.
    std::vector<std::string> input_names;
    std::vector<std::string> output_names;
    // Shared with the input meter, which therefore holds a valid threshold even after this struct
    // is gone.
    std::shared_ptr<float> threshold;
    bool testing = false;
    // The widget pointers here and below do not own; the column deletes its children. They are
    // null until the builder has made each widget.
    Fl_Box* gain_caption = nullptr;
    Fl_Box* sensitivity = nullptr;
    Fl_Box* volume_caption = nullptr;
    Fl_Button* test_button = nullptr;
    Fl_Box* test_hint = nullptr;
    InputMeter* input_meter = nullptr;
};

// Ties the state's lifetime to the panel. Being a member, it is destroyed before the base class
// deletes the child widgets, so no child may use it in its destructor.
class AudioColumn : public Flex {
  public:
    AudioColumn(int x, int y) : Flex(Direction::Column, x, y, 530, 570) {}
    Controls controls;
};

// The pointer must be the Controls address given when the callback was set; the cast cannot check
// it.
Controls& controls_of(void* data) {
    return *static_cast<Controls*>(data);
}

void set_text(Fl_Widget& widget, const std::string& text) {
    widget.copy_label(text.c_str());
    widget.redraw_label();
}

std::string gain_text(double value) {
    return i18n::tr("audio-gain-value", {{"percent", percent_of(static_cast<float>(value))}});
}

std::string volume_text(double value) {
    return i18n::tr("audio-volume-value", {{"percent", percent_of(static_cast<float>(value))}});
}

std::vector<std::string> names_of(const audio::DeviceInfoList& devices) {
    std::vector<std::string> names;
    names.reserve(devices.size());
    for (const audio::DeviceInfo& device : devices) {
        names.push_back(device.name);
    }
    return names;
}

// Fl_Menu_::add merges items of equal text, and two devices may share a name: every item is
// added under a placeholder of its own, then given its text, which FLTK reads only for '@'
// and '&'.
void labeled_choice(Fl_Choice& choice, const std::string& first,
                    const std::vector<std::string>& names,
                    const std::optional<std::string>& saved) {
    // Starts from an empty menu, so that the item indexes below match the device positions.
    choice.clear();
    // The bound is inclusive: two names need three items, 0 for the default and 1 and 2 for the
    // devices.
    for (std::size_t i = 0; i <= names.size(); ++i) {
        choice.add(std::to_string(i).c_str(), 0, nullptr, nullptr, 0);
    }
    choice.replace(0, ui::button_text(first).c_str());
    for (std::size_t i = 0; i < names.size(); ++i) {
        choice.replace(static_cast<int>(i) + 1, ui::button_text(names[i]).c_str());
    }
    // Set last, since the position refers to items that must already exist.
    choice.value(device_choice_position(names, saved));
}

// Picking item 0 posts an empty optional, which stands for the system default, not for a device
// name.
void on_input_device(Fl_Widget* widget, void* data) {
    const int position = static_cast<Fl_Choice*>(widget)->value();
    post_ui_message(
        UiMessage::SetInputDevice{device_at_position(controls_of(data).input_names, position)});
}

void on_output_device(Fl_Widget* widget, void* data) {
    const int position = static_cast<Fl_Choice*>(widget)->value();
    post_ui_message(
        UiMessage::SetOutputDevice{device_at_position(controls_of(data).output_names, position)});
}

// The caption changes here at once, without waiting for the message to be handled.
void on_gain(Fl_Widget* widget, void* data) {
    const double value = static_cast<Fl_Hor_Slider*>(widget)->value();
    set_text(*controls_of(data).gain_caption, gain_text(value));
    post_ui_message(UiMessage::SetInputGain{static_cast<float>(value)});
}

void on_volume(Fl_Widget* widget, void* data) {
    const double value = static_cast<Fl_Hor_Slider*>(widget)->value();
    set_text(*controls_of(data).volume_caption, volume_text(value));
    post_ui_message(UiMessage::SetOutputVolume{static_cast<float>(value)});
}

void on_sensitivity(Fl_Widget* widget, void* data) {
    Controls& controls = controls_of(data);
    // Narrowed to float once, so the meter, the caption and the message all carry the same value.
    const auto value = static_cast<float>(static_cast<Fl_Hor_Slider*>(widget)->value());
    *controls.threshold = value;
    set_text(*controls.sensitivity, sensitivity_line(value));
    // The threshold mark follows the slider at once.
    controls.input_meter->redraw();
    post_ui_message(UiMessage::SetGateThreshold{value});
}

// Sets both the button and its hint from the testing flag alone and posts nothing, so it can be
// called whenever the two must match the flag.
void show_testing(Controls& controls) {
    Fl_Button& button = *controls.test_button;
    Fl_Box& hint = *controls.test_hint;
    if (controls.testing) {
        button.copy_label(i18n::tr("audio-stop-testing").c_str());
        button.color(palette::ACTIVE);
        button.labelcolor(palette::WHITE);
        hint.copy_label(i18n::tr("audio-testing-hint").c_str());
        hint.labelcolor(palette::WARNING_AMBER);
    } else {
        button.copy_label(i18n::tr("audio-test-mic").c_str());
        button.color(palette::BUTTON);
        button.labelcolor(palette::TEXT);
        hint.copy_label(i18n::tr("audio-test-hint").c_str());
        hint.labelcolor(palette::HINT_GREY);
    }
    button.redraw();
    hint.redraw_label();
}

void on_test(Fl_Widget*, void* data) {
    Controls& controls = controls_of(data);
    // Flipped before the display and the message, so both tell the new state.
    controls.testing = !controls.testing;
    show_testing(controls);
    post_ui_message(UiMessage::SetMicTest{controls.testing});
}

// What the refresh timer needs between ticks. It is allocated when the timer starts and belongs to
// it: the tick that decides to stop deletes it.
struct MeterRefresh {
    MeterRefresh(Fl_Window& window, Fl_Widget& input, Fl_Widget& output)
        : window(&window), input_meter(&input), output_meter(&output) {}

    // A tracker, not a plain pointer, because the window can be deleted between two ticks and the
    // tracker notices this.
    Fl_Widget_Tracker window;
    // Both inside `window`, so they live while it does.
    Fl_Widget* input_meter;
    Fl_Widget* output_meter;
};

// Each tick either frees its data and ends, or schedules the next one with the same data; doing
// both would leave a timer on freed memory.
void refresh_meters(void* data) {
    auto* refresh = static_cast<MeterRefresh*>(data);
    // Deletion must be tested first: the tracker returns null for a deleted window, and visible()
    // would then be called on it.
    if (refresh->window.deleted() || !refresh->window.widget()->visible()) {
        delete refresh;
        return;
    }
    refresh->input_meter->redraw();
    refresh->output_meter->redraw();
    // repeat_timeout counts from when the last timeout was due, which keeps the pace steady when a
    // tick runs late.
    Fl::repeat_timeout(METER_SECONDS, &refresh_meters, data);
}

// The choice is made with no size of its own; the column fixes its height at 26.
Fl_Choice* device_choice(Flex& column) {
    auto* choice = new Fl_Choice(0, 0, 0, 0);
    column.fixed(choice, 26);
    return choice;
}

}  // namespace

Flex* build_audio_panel(Fl_Window& window, const client::config::Settings& settings,
                        const audio::DeviceInfoList& inputs, const audio::DeviceInfoList& outputs,
                        audio::SharedF32 output_level, audio::SharedF32 input_level, int x, int y) {
    namespace w = ui::widgets;
    const client::config::AudioSettings& audio = settings.audio;
    auto* column = new AudioColumn(x, y);
    column->gap(4);
    // A reference into the heap-allocated column, so the address passed to the callbacks below
    // outlives this function.
    Controls& controls = column->controls;
    controls.input_names = names_of(inputs);
    controls.output_names = names_of(outputs);
    // Has to exist before the input meter is built, because the meter copies the pointer and reads
    // through it when drawn.
    controls.threshold = std::make_shared<float>(audio.gate_threshold);

    w::section_header(*column, "🎧", i18n::tr("audio-devices-header"));
    w::field_label(*column, i18n::tr("audio-input-device"));
    Fl_Choice* input_choice = device_choice(*column);
    labeled_choice(*input_choice, i18n::tr("audio-system-default"), controls.input_names,
                   audio.input.device);
    input_choice->callback(&on_input_device, &controls);
    w::field_label(*column, i18n::tr("audio-output-device"));
    Fl_Choice* output_choice = device_choice(*column);
    labeled_choice(*output_choice, i18n::tr("audio-system-default"), controls.output_names,
                   audio.output.device);
    output_choice->callback(&on_output_device, &controls);
    w::caption_label(*column, i18n::tr("audio-device-count",
                                       {{"inputs", static_cast<std::uint32_t>(inputs.size())},
                                        {"outputs", static_cast<std::uint32_t>(outputs.size())}}));
    w::separator(*column);

    w::section_header(*column, "🎤", i18n::tr("audio-input-header"));
    w::field_label(*column, i18n::tr("audio-capture-level"));
    controls.input_meter = new InputMeter(std::move(input_level), controls.threshold);
    column->fixed(controls.input_meter, 22);
    w::field_label(*column, i18n::tr("audio-input-gain"));
    // Gain runs from 0 to 2 in steps of 0.05, with 1.0 in the middle.
    Fl_Hor_Slider* gain = w::styled_slider(*column, 0.0, 2.0, audio.input.gain, 0.05);
    gain->callback(&on_gain, &controls);
    controls.gain_caption = w::caption_label(*column, gain_text(audio.input.gain));
    w::field_label(*column, i18n::tr("audio-input-sensitivity"));
    Fl_Hor_Slider* sensitivity = w::styled_slider(*column, 0.005, 0.1, audio.gate_threshold, 0.001);
    sensitivity->callback(&on_sensitivity, &controls);
    controls.sensitivity = w::caption_label(*column, sensitivity_line(audio.gate_threshold));
    w::caption_label(*column, i18n::tr("audio-gate-hint"));
    // The button and hint start with the texts for the idle state, in line with the testing flag's
    // initial false.
    controls.test_button = w::secondary_button(i18n::tr("audio-test-mic"));
    column->fixed(controls.test_button, 30);
    controls.test_button->callback(&on_test, &controls);
    controls.test_hint = w::caption_label(*column, i18n::tr("audio-test-hint"));
    w::separator(*column);

    w::section_header(*column, "🔊", i18n::tr("audio-output-header"));
    // Kept in a local, since only the refresh timer needs it later and no callback does.
    auto* output_meter = new OutputMeter(std::move(output_level));
    column->fixed(output_meter, 22);
    w::field_label(*column, i18n::tr("audio-master-volume"));
    Fl_Hor_Slider* volume = w::styled_slider(*column, 0.0, 2.0, audio.output.gain, 0.05);
    volume->callback(&on_volume, &controls);
    controls.volume_caption = w::caption_label(*column, volume_text(audio.output.gain));
    column->end();
    column->hide();

    // The first tick comes 0.125 s after the event loop can serve it. A window that is still
    // hidden then ends the refresh, and nothing here starts it again.
    Fl::add_timeout(METER_SECONDS, &refresh_meters,
                    new MeterRefresh(window, *controls.input_meter, *output_meter));
    return column;
}

}  // namespace desktop::settings
