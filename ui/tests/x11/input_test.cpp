/*
 * Sends synthetic mouse, keyboard and close events to a small window and checks that FLTK widgets
 * react as they would to a user. The fixture builds a window with a text input, a counting button
 * and a slider, and waits until it is shown. The tests then drive the input helpers and read the
 * result from the widgets themselves.
 */
#include <gtest/gtest.h>

#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Hor_Slider.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Window.H>

#include "ui/testing/close_request.hpp"
#include "ui/testing/find.hpp"
#include "ui/testing/input.hpp"
#include "ui/testing/pixels.hpp"
#include "ui/testing/pump.hpp"

namespace ui::testing {
namespace {

// A button that counts presses by mouse button.
class CountingButton : public Fl_Button {
  public:
    CountingButton(int x, int y, int w, int h, const char* label) : Fl_Button(x, y, w, h, label) {}
    int handle(int event) override {
        if (event == FL_PUSH) {
            // Slot 1 counts the right button and slot 0 whatever else was pressed. Counting comes
            // before the base class handles the event, so its result does not affect the count.
            ++pushes[Fl::event_button() == FL_RIGHT_MOUSE ? 1 : 0];
        }
        return Fl_Button::handle(event);
    }
    int pushes[2] = {0, 0};
};

class InputTest : public ::testing::Test {
  protected:
    void SetUp() override {
        window_ = std::make_unique<Fl_Window>(100, 100, 400, 200, "Input bench");
        // Widgets created before end() join the window, which deletes them with itself; these raw
        // pointers must not be deleted or used after window_.
        input_ = new Fl_Input(10, 10, 380, 30);
        button_ = new CountingButton(10, 50, 120, 30, "Press me");
        slider_ = new Fl_Hor_Slider(10, 100, 380, 20);
        slider_->bounds(0, 100);
        slider_->value(0);
        window_->end();
        window_->show();
        pump_until([&] { return window_->visible() != 0; });
    }
    void TearDown() override { screenshot_if_failed(); }

    std::unique_ptr<Fl_Window> window_;
    Fl_Input* input_ = nullptr;
    CountingButton* button_ = nullptr;
    Fl_Hor_Slider* slider_ = nullptr;
};

TEST_F(InputTest, ClicksAndRightClicksReachTheWidgetFoundByLabel) {
    auto& found = widget_labelled("Press me");
    EXPECT_EQ(&found, button_);
    click(found);
    click(found);
    right_click(found);
    EXPECT_EQ(button_->pushes[0], 2);
    EXPECT_EQ(button_->pushes[1], 1);
}

TEST_F(InputTest, TypedUtf8TextAndKeyCombosReachTheFocusedInput) {
    // The click gives the input keyboard focus, without which the typed keys would not reach it.
    click(*input_);
    type_text("Hi @home, ñandú €5 ✓");
    EXPECT_STREQ(input_->value(), "Hi @home, ñandú €5 ✓");
    key_combo("ctrl+a");
    // An empty value proves that ctrl+a selected everything, as BackSpace alone would remove just
    // the last character.
    key_combo("BackSpace");
    EXPECT_STREQ(input_->value(), "");
    type_text("A&B");
    // The caret stands at the end after typing, so shift+Home selects back to the start.
    key_combo("shift+Home");
    key_combo("Delete");
    EXPECT_STREQ(input_->value(), "");
}

TEST_F(InputTest, DragMovesTheSlider) {
    const auto from = centre_of(*slider_);
    // With the window at x = 100 the drag runs from 115 to 485, nearly the full 380 px.
    const Point start{window_->x() + slider_->x() + 5, from.y};
    const Point end{window_->x() + slider_->x() + slider_->w() - 5, from.y};
    drag(start, end);
    EXPECT_GT(slider_->value(), 80.0);
}

TEST_F(InputTest, CloseRequestByTitleHidesTheWindow) {
    const char* display = std::getenv("DISPLAY");
    ASSERT_NE(display, nullptr);
    EXPECT_TRUE(send_close_request(display, "Input bench"));
    // The request is handled by the event loop, so the window can hide only while events are
    // pumped.
    EXPECT_TRUE(pump_until([&] { return window_->visible() == 0; }));
    EXPECT_FALSE(send_close_request(display, "No such window"));
}

}  // namespace
}  // namespace ui::testing
