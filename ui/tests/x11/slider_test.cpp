/*
 * Checks that the slider ends where the mouse button was released, even when the last motions and
 * the release are waiting together in the event queue. The test runs once for each callback mode;
 * record notes how often the callback ran, how often during a release, and the value it saw last.
 * The press is handled first, then the motions and the release are sent without reading events in
 * between.
 */
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <FL/Fl.H>
#include <FL/Fl_Window.H>
#include <FL/x.H>

#include <ostream>
#include <string>

#include "ui/testing/input.hpp"
#include "ui/testing/pixels.hpp"
#include "ui/testing/pump.hpp"
#include "ui/widgets/slider.hpp"

namespace ui::widgets {
namespace {

using ui::testing::Point;

struct Seen {
    int calls = 0;
    int on_release = 0;
    // Lies outside the slider's range of 0 to 100, so a callback that did not run cannot pass for
    // a real value.
    double last = -1.0;
};

void record(Fl_Widget* widget, void* data) {
    auto& seen = *static_cast<Seen*>(data);
    ++seen.calls;
    seen.on_release += Fl::event() == FL_RELEASE ? 1 : 0;
    seen.last = static_cast<Slider*>(widget)->value();
}

struct Case {
    const char* name;
    int when;
    int release_callbacks;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class SliderRelease : public ::testing::TestWithParam<Case> {
  protected:
    void TearDown() override { ui::testing::screenshot_if_failed(); }
};

// A busy loop: the motions and the release reach the program before it reads any of them.
TEST_P(SliderRelease, StaysWhereTheButtonWasLetGoWhenTheLastMotionsComeWithTheRelease) {
    Fl_Window window(100, 100, 400, 60, "Slider bench");
    auto* slider = new Slider(10, 20, 380, 20);
    slider->bounds(0.0, 100.0);
    slider->value(0.0);
    Seen seen;
    slider->when(static_cast<uchar>(GetParam().when));
    slider->callback(record, &seen);
    window.end();
    window.show();
    ASSERT_TRUE(ui::testing::pump_until([&] { return window.visible() != 0; }));

    const int y = window.y() + slider->y() + slider->h() / 2;
    const Point start{window.x() + slider->x() + 5, y};
    ui::testing::move_to(start);
    XTestFakeButtonEvent(fl_display, 1, True, CurrentTime);
    XSync(fl_display, False);
    // The press must be processed before the burst, so that the slider is already being dragged
    // when the motions arrive.
    ui::testing::pump_until_idle();
    for (int step = 1; step <= 8; ++step) {
        XTestFakeMotionEvent(fl_display, -1, start.x + step * 40, y, CurrentTime);
    }
    XTestFakeButtonEvent(fl_display, 1, False, CurrentTime);
    XSync(fl_display, False);
    ui::testing::pump_until_idle();

    // The button is let go 325 px into the 380 px width, about 85.5 %. The motion before it lies
    // at 285 px, 75 %, so a slider that missed the last one fails.
    EXPECT_GT(slider->value(), 85.0);
    EXPECT_EQ(seen.last, slider->value());
    // One callback is expected during the release in each mode; asking for both change and release
    // must not give two.
    EXPECT_EQ(seen.on_release, GetParam().release_callbacks);
}

// The names become part of the test names, so they must be unique and free of spaces or
// punctuation.
INSTANTIATE_TEST_SUITE_P(Callbacks, SliderRelease,
                         ::testing::Values(Case{"OnChange", FL_WHEN_CHANGED, 1},
                                           Case{"OnChangeAndRelease",
                                                FL_WHEN_CHANGED | FL_WHEN_RELEASE_ALWAYS, 1},
                                           Case{"OnReleaseOnly", FL_WHEN_RELEASE, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ui::widgets
