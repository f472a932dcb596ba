// The Audio panel in a plain window, driven with real input through XTest and read back from
// the screen.

#include <gtest/gtest.h>

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Hor_Slider.H>
#include <FL/Fl_Window.H>
#include <FL/fl_draw.H>

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/theme.hpp"
#include "desktop/ui_message.hpp"
#include "i18n/i18n.hpp"
#include "ui/settings/audio_panel.hpp"
#include "ui/testing/input.hpp"
#include "ui/testing/pixels.hpp"
#include "ui/testing/pump.hpp"
#include "ui/widgets/palette.hpp"
#include "x11/chat_support.hpp"

namespace desktop::settings {
namespace {

namespace palette = ui::widgets::palette;
using namespace std::chrono_literals;

// The panel's children in their order.
enum Row {
    // Values are child indexes; the numbers left out are children these tests don't address. A row
    // inserted into the panel shifts each value after it.
    INPUT_CHOICE = 2,
    OUTPUT_CHOICE = 4,
    DEVICE_COUNT = 5,
    INPUT_METER = 9,
    GAIN = 11,
    GAIN_CAPTION = 12,
    SENSITIVITY = 14,
    SENSITIVITY_LINE = 15,
    TEST_BUTTON = 17,
    TEST_HINT = 18,
    OUTPUT_METER = 21,
    VOLUME = 23,
    VOLUME_CAPTION = 24,
    // One more than the last index. open() compares it with the real child count, so a changed
    // layout is reported there.
    ROWS = 25,
};

// Two devices share a name, to test which one is preselected, and the names hold characters that
// FLTK menus treat specially: '/' starts a submenu, '&' a shortcut, '@' a symbol, and a leading
// '_' a divider.
const audio::DeviceInfoList INPUTS = {{"Mic", false}, {"Desk / USB & @mic", true}, {"Mic", false}};
const audio::DeviceInfoList OUTPUTS = {{"Speakers", true}, {"_HDMI", false}};

// Runs the FLTK loop for the whole period, timers included.
void pump_for(std::chrono::milliseconds period) {
    // The condition never holds, so the wait lasts until its time limit.
    ui::testing::pump_until([] { return false; }, period);
}

// Shows the panel in a real window, built from known settings and from two level values the tests
// can change. Input goes in as clicks and keys; results are read from labels, screen pixels and
// the queue of UI messages.
class AudioPanelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        i18n::init("en");
        apply_theme();
        // Drops messages left in the queue by earlier work, which posted() would otherwise report
        // as failures.
        take_ui_messages();
        settings_ = client::config::default_settings();
        // This name occurs twice in INPUTS, and the output below isn't in OUTPUTS at all, so the
        // first test covers both a duplicate and a missing device.
        settings_.audio.input.device = "Mic";
        settings_.audio.output.device = "Unplugged speakers";
        settings_.audio.input.gain = 1.0F;
        settings_.audio.output.gain = 1.5F;
        settings_.audio.gate_threshold = 0.029F;
        open();
    }
    void TearDown() override {
        // Must come before the window is destroyed, or there would be nothing of it to see.
        ui::testing::screenshot_if_failed();
        window_.reset();
        // The refresh timer finds the window gone and ends.
        pump_for(300ms);
    }

    // Can be called again: the new window replaces the old one, and panel_ then points into the
    // new one. LabelsFitInEveryLanguage uses this to rebuild the panel.
    void open() {
        window_ = std::make_unique<Fl_Window>(0, 0, 700, 630, "audio");
        window_->color(palette::WINDOW_BG);
        // The output level goes before the input level, though the device lists come input first.
        // Both levels have the same type, so the compiler would accept a swap.
        panel_ = build_audio_panel(*window_, settings_, INPUTS, OUTPUTS, output_level_,
                                   input_level_, 150, 10);
        window_->end();
        panel_->show();
        window_->show();
        ui::testing::pump_until([&] { return window_->shown() && window_->visible(); });
        // Lets drawing finish, as tests read pixels right after this.
        ui::testing::pump_until_idle();
        ASSERT_EQ(panel_->children(), ROWS);
    }

    // The cast is unchecked: the caller must name the type the row really has.
    template <typename Widget>
    Widget& at(Row row) const {
        return *static_cast<Widget*>(panel_->child(row));
    }
    std::string label(Row row) const { return panel_->child(row)->label(); }

    // Takes everything out of the queue, so each call sees only what was posted since the last
    // one. A message of any other type fails the test, which also catches unwanted extra messages.
    template <typename Message>
    std::vector<Message> posted() {
        std::vector<Message> found;
        for (UiMessage& m : take_ui_messages()) {
            if (auto* message = std::get_if<Message>(&m.payload)) {
                found.push_back(*message);
            } else {
                ADD_FAILURE() << "another message came, tag " << m.payload.index();
            }
        }
        return found;
    }

    // A point of the window on the screen.
    ui::testing::Point on_screen(int x, int y) const {
        // Works because the window is top-level, so its x() and y() are screen coordinates.
        return {window_->x() + x, window_->y() + y};
    }
    unsigned colour_at(int x, int y) const {
        const ui::testing::Point at = on_screen(x, y);
        return ui::testing::screen_colour(at.x, at.y);
    }

    // A point just inside one end of a slider's track.
    ui::testing::Point end_of(const Fl_Widget& slider, bool right) const {
        // The point is one pixel in from the edge, so that the click still hits the slider; the
        // tests expect it to give the exact end value.
        return on_screen(right ? slider.x() + slider.w() - 2 : slider.x() + 1,
                         slider.y() + slider.h() / 2);
    }

    // The colour in the middle of a meter's bar area, a few pixels in from its left end.
    unsigned bar_colour(Row meter) const {
        // Past the 2-pixel border this is 4 pixels into the bar, so a short bar already covers it,
        // while an empty meter shows its background.
        const Fl_Widget& widget = *panel_->child(meter);
        return colour_at(widget.x() + 6, widget.y() + widget.h() / 2);
    }

    client::config::Settings settings_;
    // Tests store into these two, and the panel's meters read them.
    audio::SharedF32 output_level_ = audio::make_f32(0.0F);
    audio::SharedF32 input_level_ = audio::make_f32(0.0F);
    std::unique_ptr<Fl_Window> window_;
    // Owned by window_ as its child, so it is valid only until that window is replaced or reset.
    ui::widgets::Flex* panel_ = nullptr;
};

TEST_F(AudioPanelTest, ShowsTheSavedValues) {
    EXPECT_EQ(panel_->x(), 150);
    EXPECT_EQ(panel_->y(), 10);
    EXPECT_EQ(panel_->w(), 530);
    EXPECT_EQ(panel_->h(), 570);
    const Fl_Widget* last = panel_->child(ROWS - 1);
    // The last row must end within the panel's height, or it would be cut off.
    EXPECT_LE(last->y() + last->h(), panel_->y() + panel_->h());

    auto& inputs = at<Fl_Choice>(INPUT_CHOICE);
    // Both devices named "Mic" are offered; the later one is preselected. Names show
    // literally, so '&' and '@' are doubled for FLTK, and '/' is no submenu.
    ASSERT_EQ(inputs.size(), 5);  // the system default, three devices, the end mark
    // The system default takes index 0, so device i of the list is item i + 1.
    EXPECT_STREQ(inputs.text(0), "System default");
    EXPECT_STREQ(inputs.text(1), "Mic");
    EXPECT_STREQ(inputs.text(2), "Desk / USB && @@mic");
    EXPECT_STREQ(inputs.text(3), "Mic");
    EXPECT_EQ(inputs.value(), 3);
    auto& outputs = at<Fl_Choice>(OUTPUT_CHOICE);
    ASSERT_EQ(outputs.size(), 4);
    EXPECT_STREQ(outputs.text(2), "_HDMI");
    // The saved output is not plugged in.
    EXPECT_EQ(outputs.value(), 0);

    EXPECT_EQ(label(DEVICE_COUNT), "3 input, 2 output devices");
    EXPECT_EQ(label(GAIN_CAPTION), "Gain: 100%");
    EXPECT_EQ(label(VOLUME_CAPTION), "Volume: 150%");
    EXPECT_EQ(label(SENSITIVITY_LINE), "Sensitivity: Medium  (threshold: 0.029 RMS)");
    EXPECT_EQ(label(TEST_BUTTON), "Test microphone");
    EXPECT_EQ(label(TEST_HINT), "Hear yourself to check how you sound");
    // Compared exactly: the saved value must not be rounded to a slider step when it is loaded.
    EXPECT_EQ(at<Fl_Hor_Slider>(SENSITIVITY).value(), 0.029F);
}

TEST_F(AudioPanelTest, DeviceChoicesPostTheNameOrTheSystemDefault) {
    struct Step {
        Row choice;
        const char* key;  // moves the open menu's highlight from the chosen item
        bool input;
        // Empty stands for the system default.
        std::optional<std::string> device;
    };
    // Each step starts from the item the one before it chose. The input starts at item 3, and
    // three times Up gives 2, 1 and 0, the default. The output starts at 0 and goes to 1, 2 and
    // back to 1. Reordering the steps changes the expected devices.
    const Step steps[] = {
        {INPUT_CHOICE, "Up", true, "Desk / USB & @mic"}, {INPUT_CHOICE, "Up", true, "Mic"},
        {INPUT_CHOICE, "Up", true, std::nullopt},        {OUTPUT_CHOICE, "Down", false, "Speakers"},
        {OUTPUT_CHOICE, "Down", false, "_HDMI"},         {OUTPUT_CHOICE, "Up", false, "Speakers"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.key + std::string(" to ") + step.device.value_or("(default)"));
        // The menu runs its own loop: the keys go in from inside it.
        const chat::chat_testing::WhenReady keys_in_menu(
            [] { return Fl::grab() != nullptr; },
            [&] {
                // One picture of the menu is enough, so only the first step saves it.
                if (&step == &steps[0]) {
                    // The open menu, names shown literally.
                    ui::testing::save_png(ui::testing::read_screen(),
                                          ui::testing::artifact_name("menu"));
                }
                // WhenReady marks itself done before it runs this, so further passes of the menu's
                // loop don't send the keys again.
                ui::testing::key_combo(step.key);
                ui::testing::key_combo("Return");
            });
        ui::testing::click(*panel_->child(step.choice));
        // The grab is released once the menu has closed; the message is read after that.
        ui::testing::pump_until([] { return Fl::grab() == nullptr; });
        if (step.input) {
            const auto messages = posted<UiMessage::SetInputDevice>();
            ASSERT_EQ(messages.size(), 1U);
            // The posted name is the plain one, without the doubled '&' and '@' of the menu text.
            EXPECT_EQ(messages[0].device, step.device);
        } else {
            const auto messages = posted<UiMessage::SetOutputDevice>();
            ASSERT_EQ(messages.size(), 1U);
            EXPECT_EQ(messages[0].device, step.device);
        }
    }
}

TEST_F(AudioPanelTest, SlidersPostEachChangeAndUpdateTheirLines) {
    auto& gain = at<Fl_Hor_Slider>(GAIN);
    ui::testing::click(end_of(gain, true));
    // Only the last value matters here, however many the click posted.
    ASSERT_EQ(posted<UiMessage::SetInputGain>().back().gain, 2.0F);
    EXPECT_EQ(label(GAIN_CAPTION), "Gain: 200%");
    // The click gave the slider the focus, so the keys reach it. Each takes off 0.05: 2.0 − 3 ×
    // 0.05 = 1.85.
    ui::testing::key_combo("Left");
    ui::testing::key_combo("Left");
    ui::testing::key_combo("Left");
    auto gains = posted<UiMessage::SetInputGain>();
    // One message for each key, not one for the final value.
    ASSERT_EQ(gains.size(), 3U);
    EXPECT_FLOAT_EQ(gains[2].gain, 1.85F);
    EXPECT_EQ(label(GAIN_CAPTION), "Gain: 185%");

    auto& volume = at<Fl_Hor_Slider>(VOLUME);
    ui::testing::click(end_of(volume, false));
    ASSERT_EQ(posted<UiMessage::SetOutputVolume>().back().volume, 0.0F);
    EXPECT_EQ(label(VOLUME_CAPTION), "Volume: 0%");
    // 0.05 steps reach 1.15, which is 114.99… in double precision.
    for (int i = 0; i < 23; ++i) {
        ui::testing::key_combo("Right");
    }
    auto volumes = posted<UiMessage::SetOutputVolume>();
    ASSERT_EQ(volumes.size(), 23U);
    EXPECT_FLOAT_EQ(volumes.back().volume, 1.15F);
    // The percentage must be rounded: cutting off the decimals of 114.99… would show 114%.
    EXPECT_EQ(label(VOLUME_CAPTION), "Volume: 115%");

    auto& sensitivity = at<Fl_Hor_Slider>(SENSITIVITY);
    const Fl_Widget& meter = *panel_->child(INPUT_METER);
    struct Case {
        bool right_end;
        float threshold;
        const char* line;
        int mark_x;  // t = 3 × threshold of the inner width
    };
    // The meter has a border of 2 pixels on each side.
    const int inner = meter.w() - 4;
    // A higher threshold lets less through, so the right end reads "Very low". Its mark is at 3 ×
    // 0.1 = 0.3 of the inner width, the left end's at 3 × 0.005 = 0.015.
    const Case cases[] = {
        {true, 0.1F, "Sensitivity: Very low  (threshold: 0.100 RMS)",
         meter.x() + 2 + static_cast<int>(0.3F * static_cast<float>(inner))},
        {false, 0.005F, "Sensitivity: Very high  (threshold: 0.005 RMS)",
         meter.x() + 2 + static_cast<int>(0.015F * static_cast<float>(inner))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ui::testing::click(end_of(sensitivity, c.right_end));
        const auto thresholds = posted<UiMessage::SetGateThreshold>();
        ASSERT_FALSE(thresholds.empty());
        EXPECT_FLOAT_EQ(thresholds.back().threshold, c.threshold);
        EXPECT_EQ(label(SENSITIVITY_LINE), c.line);
        // The threshold mark moved at once, before any meter refresh.
        EXPECT_EQ(colour_at(c.mark_x, meter.y() + meter.h() / 2), palette::DANGER_RED);
    }
}

TEST_F(AudioPanelTest, TestButtonTogglesTheMicrophoneTestAndItsLook) {
    auto& button = at<Fl_Button>(TEST_BUTTON);
    auto& hint = at<Fl_Box>(TEST_HINT);
    struct Look {
        bool on;
        const char* button;
        Fl_Color colour, label_colour;
        const char* hint;
        Fl_Color hint_colour;
    };
    // The third entry repeats the first, to show that switching off leaves the button able to
    // switch on again.
    const Look looks[] = {
        {true, "Stop testing", palette::ACTIVE, palette::WHITE,
         "Speak now: you should hear yourself", palette::WARNING_AMBER},
        {false, "Test microphone", palette::BUTTON, palette::TEXT,
         "Hear yourself to check how you sound", palette::HINT_GREY},
        {true, "Stop testing", palette::ACTIVE, palette::WHITE,
         "Speak now: you should hear yourself", palette::WARNING_AMBER},
    };
    for (const Look& look : looks) {
        SCOPED_TRACE(look.button);
        ui::testing::click(button);
        const auto messages = posted<UiMessage::SetMicTest>();
        // A click posts the new state once.
        ASSERT_EQ(messages.size(), 1U);
        EXPECT_EQ(messages[0].on, look.on);
        EXPECT_STREQ(button.label(), look.button);
        EXPECT_EQ(button.color(), look.colour);
        EXPECT_EQ(button.labelcolor(), look.label_colour);
        EXPECT_STREQ(hint.label(), look.hint);
        EXPECT_EQ(hint.labelcolor(), look.hint_colour);
        // A corner of the button, clear of its label.
        EXPECT_EQ(colour_at(button.x() + 3, button.y() + 3), look.colour);
    }
}

TEST_F(AudioPanelTest, MetersFollowTheSharedLevelsUntilTheWindowIsHidden) {
    EXPECT_EQ(bar_colour(INPUT_METER), palette::PANEL);
    EXPECT_EQ(bar_colour(OUTPUT_METER), palette::PANEL);
    struct Levels {
        float input, output;
        Fl_Color input_bar, output_bar;
    };
    // The input colour depends on the gate threshold, the output colour on the level alone: 0.5 is
    // dim, 0.8 amber, 0.95 red.
    const Levels steps[] = {
        // 0.029 × 3 = 0.087: a level above it is speech.
        {0.5F, 0.5F, palette::SPEAKING_GREEN, palette::DIM_TEXT},
        {0.05F, 0.8F, palette::SEPARATOR, palette::WARNING_AMBER},
        {1.0F, 0.95F, palette::SPEAKING_GREEN, palette::DANGER_RED},
    };
    for (const Levels& step : steps) {
        SCOPED_TRACE(step.input);
        input_level_->store(step.input);
        output_level_->store(step.output);
        // The panel picks up new levels on a timer, so the colours are awaited. Both must match in
        // the same look at the screen.
        EXPECT_TRUE(ui::testing::pump_until([&] {
            return bar_colour(INPUT_METER) == step.input_bar &&
                   bar_colour(OUTPUT_METER) == step.output_bar;
        })) << std::hex
            << bar_colour(INPUT_METER) << " " << bar_colour(OUTPUT_METER);
    }

    window_->hide();
    // Gives the refresh timer time to fire and find the window hidden. Showing the window again
    // too early could let the refresh carry on.
    pump_for(300ms);
    // Zero levels set while hidden make the meters come back empty, a known start for the last
    // check.
    input_level_->store(0.0F);
    output_level_->store(0.0F);
    window_->show();
    ui::testing::pump_until([&] { return bar_colour(INPUT_METER) == palette::PANEL; });
    ASSERT_EQ(bar_colour(OUTPUT_METER), palette::PANEL);
    // Shown again, the meters no longer follow the levels: the refresh ended for good.
    input_level_->store(0.5F);
    output_level_->store(0.5F);
    // A running refresh would turn the bars green and dim within this wait, as the first step
    // above did with the same levels.
    pump_for(400ms);
    EXPECT_EQ(bar_colour(INPUT_METER), palette::PANEL);
    EXPECT_EQ(bar_colour(OUTPUT_METER), palette::PANEL);
}

// Every label fits its widget in each language; the screenshots are kept for a look.
TEST_F(AudioPanelTest, LabelsFitInEveryLanguage) {
    for (const char* language : {"en", "es-AR", "pt-BR"}) {
        SCOPED_TRACE(language);
        // Must come before open(), since the labels are made in the current language when the
        // panel is built.
        i18n::init(language);
        input_level_->store(0.4F);
        output_level_->store(0.6F);
        open();
        // The order matters: the first pass measures the idle texts, then the click switches the
        // test on and the second measures the button's and hint's other texts.
        for (bool testing : {false, true}) {
            if (testing) {
                ui::testing::click(*panel_->child(TEST_BUTTON));
                // Discards the message of the click, which this test doesn't look at.
                take_ui_messages();
            }
            for (int i = 0; i < panel_->children(); ++i) {
                const Fl_Widget& child = *panel_->child(i);
                // By default FLTK draws a choice's label beside its box, so the box's width is no
                // limit for it.
                if (child.label() == nullptr || dynamic_cast<const Fl_Choice*>(&child)) {
                    continue;
                }
                // Zero on entry tells fl_measure not to wrap; it then writes the result here, so
                // both are reset for each child.
                int w = 0;
                int h = 0;
                // fl_measure uses the current font, so the child's own must be set first.
                fl_font(child.labelfont(), child.labelsize());
                fl_measure(child.label(), w, h);
                EXPECT_LE(w, child.w()) << child.label();
            }
            ui::testing::pump_until_idle();
            ui::testing::save_png(
                ui::testing::read_window(*window_),
                ui::testing::artifact_name(std::string(language) + (testing ? "-testing" : "")));
        }
    }
}

}  // namespace
}  // namespace desktop::settings
