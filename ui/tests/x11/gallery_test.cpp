/*
 * Shows the widget gallery on a real display and compares what was drawn with the palette and the
 * meter geometry. The fixture opens the gallery, lets the event loop settle and then takes one
 * snapshot of the window, which the pixel checks read through at(). The last test leaves the
 * snapshot aside and checks the JSON dump of the open windows against the live widgets.
 */
#include <gtest/gtest.h>

#include "ui/dump.hpp"
#include "ui/testing/find.hpp"
#include "ui/testing/gallery.hpp"
#include "ui/testing/pixels.hpp"
#include "ui/testing/pump.hpp"
#include "ui/widgets/palette.hpp"

namespace ui::testing {
namespace {

namespace pal = ui::widgets::palette;

class GalleryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        gallery_ = show_gallery({});
        // Drawing happens in the event loop, so the snapshot must wait until the loop is idle or
        // it could miss widgets that are not painted yet.
        pump_until_idle();
        screen_ = read_window(*gallery_.window);
        save_png(screen_, artifact_name());
    }
    // Runs before the fixture's members are destroyed, so gallery_ still exists when a failure is
    // captured.
    void TearDown() override { screenshot_if_failed(); }

    // A widget-relative pixel of the window as 0xRRGGBB00.
    unsigned at(const Fl_Widget& widget, int dx, int dy) const {
        // The shift turns 0xRRGGBB into FLTK's RGB colour form with a zero low byte, so results
        // compare directly with palette constants.
        return pixel_at(screen_, widget.x() + dx, widget.y() + dy) << 8;
    }

    Gallery gallery_;
    RgbaImage screen_;
};

TEST_F(GalleryTest, MetersShowThePaletteColoursWhereTheGeometrySaysSo) {
    struct Case {
        const char* name;
        const Fl_Widget* meter;
        unsigned bar;
        int bar_end;  // first pixel past the bar
    };
    // Two pixels on each side are frame and gap. This width is taken from the first meter and used
    // for all three rows, so the three level meters must be equally wide.
    const int inner = gallery_.level_meter->w() - 4;
    const Case cases[] = {
        {"level 0.5", gallery_.level_meter, pal::SPEAKING_GREEN, 2 + int(inner * 0.5f)},
        {"level 0.75", gallery_.amber_meter, pal::WARNING_AMBER, 2 + int(inner * 0.75f)},
        {"level 0.95", gallery_.red_meter, pal::DANGER_RED, 2 + int(inner * 0.95f)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int mid = c.meter->h() / 2;
        EXPECT_EQ(at(*c.meter, 0, 0), pal::METER_FRAME);
        EXPECT_EQ(at(*c.meter, c.meter->w() - 1, c.meter->h() - 1), pal::METER_FRAME);
        EXPECT_EQ(at(*c.meter, 1, mid), pal::PANEL);
        EXPECT_EQ(at(*c.meter, 2, mid), c.bar);
        // Both sides of the bar's end are sampled: with an inner width of 100, level 0.75 gives
        // bar_end 77, so pixel 76 has the bar colour and 77 the panel colour.
        EXPECT_EQ(at(*c.meter, c.bar_end - 1, mid), c.bar);
        EXPECT_EQ(at(*c.meter, c.bar_end, mid), pal::PANEL);
        EXPECT_EQ(at(*c.meter, 10, 2), pal::PANEL);  // above the bar (y + 3)
        EXPECT_EQ(at(*c.meter, 10, 3), c.bar);
    }

    // Voice activity 0.5 over threshold 0.1: green bar, red mark at 30 % of the inner width.
    const auto& vad = *gallery_.vad_meter;
    // The threshold 0.1 is drawn at three times its value, on the same scale as the level, hence
    // 0.3.
    const int mark = 2 + int(0.3f * float(vad.w() - 4));
    const int mid = vad.h() / 2;
    EXPECT_EQ(at(vad, 0, 0), pal::METER_FRAME);
    EXPECT_EQ(at(vad, 5, mid), pal::SPEAKING_GREEN);
    EXPECT_EQ(at(vad, 5, 3), pal::PANEL);  // the bar starts at y + 4
    EXPECT_EQ(at(vad, mark, mid), pal::DANGER_RED);
    EXPECT_EQ(at(vad, mark, 3), pal::DANGER_RED);  // the mark reaches above the bar
    // Level 0.5 reaches past the mark at 0.3, so the bar must go on to the right of it.
    EXPECT_EQ(at(vad, mark + 3, mid), pal::SPEAKING_GREEN);
}

TEST_F(GalleryTest, ButtonsSeparatorAndBackgroundUseThePalette) {
    EXPECT_EQ(at(*gallery_.accent, 3, 3), pal::ACCENT_BLUE);
    EXPECT_EQ(at(*gallery_.secondary, 3, 3), pal::BUTTON);
    EXPECT_EQ(at(*gallery_.window, 2, 2), pal::WINDOW_BG);
    const auto separators = find_by_type("Fl_Box");
    bool found = false;
    for (const auto* box : separators) {
        // A separator is recognised by its height of one pixel; found keeps the test from passing
        // when no box matches.
        if (box->h() == 1) {
            EXPECT_EQ(at(*box, box->w() / 2, 0), pal::SEPARATOR);
            found = true;
        }
    }
    EXPECT_TRUE(found);
    // The slider's knob is accent blue.
    const auto& slider = *gallery_.slider;
    bool knob = false;
    // Scans along the middle row until the first blue pixel, so the test does not depend on where
    // the knob stands.
    for (int dx = 0; dx < slider.w() && !knob; ++dx) {
        knob = at(slider, dx, slider.h() / 2) == pal::ACCENT_BLUE;
    }
    EXPECT_TRUE(knob);
}

TEST_F(GalleryTest, EmojiHeaderShowsThePictureNotAnEmptyBox) {
    const auto& header = *gallery_.emoji_header;
    EXPECT_STREQ(header.label(), "  Microphone");
    ASSERT_NE(header.image(), nullptr);
    // The microphone picture has blue notes and grey metal: count coloured pixels in the icon
    // area left of the title. An empty box would be a thin outline in the text colour.
    int coloured = 0;
    int differing = 0;
    for (int dy = 2; dy < header.h() - 2; ++dy) {
        for (int dx = 0; dx < 20; ++dx) {
            // Back to 0xRRGGBB, so that red is the top byte and blue the lowest. A blue such as
            // 0x1264a3 gives 163 - 18 = 145 and counts as coloured, while a grey gives 0 and
            // counts just as differing.
            const unsigned c = at(header, dx, dy) >> 8;
            const int r = int(c >> 16), b = int(c & 0xff);
            differing += (c << 8) != pal::WINDOW_BG ? 1 : 0;
            coloured += (b - r > 60) ? 1 : 0;
        }
    }
    EXPECT_GT(coloured, 8);
    EXPECT_GT(differing, 40);
}

TEST_F(GalleryTest, DumpListsTheWindowAndItsWidgetsInScreenPixels) {
    const auto dump = dump_windows();
    ASSERT_EQ(dump["windows"].size(), 1u);
    const auto& window = dump["windows"][0];
    EXPECT_EQ(window["title"], "Widget gallery");
    EXPECT_EQ(window["x"], 20);
    EXPECT_EQ(window["y"], 20);
    EXPECT_EQ(window["w"], 420);
    // These point into dump, which outlives them; the loop must go by reference, since pointers to
    // copies would dangle.
    const nlohmann::json* connect = nullptr;
    const nlohmann::json* slider = nullptr;
    for (const auto& widget : window["widgets"]) {
        if (widget["label"] == "Connect")
            connect = &widget;
        if (widget["type"] == "ui::widgets::Slider")
            slider = &widget;
    }
    ASSERT_NE(connect, nullptr);
    EXPECT_EQ((*connect)["type"], "Fl_Button");
    EXPECT_EQ((*connect)["color"], "#1264a3");
    EXPECT_EQ((*connect)["labelcolor"], "#ffffff");
    // The dump uses screen pixels, while FLTK gives a child's position relative to its window, so
    // the window's 20 is added.
    EXPECT_EQ((*connect)["x"], 20 + gallery_.accent->x());
    EXPECT_EQ((*connect)["active"], true);
    ASSERT_NE(slider, nullptr);
    EXPECT_EQ((*slider)["value"], 1.0);
    EXPECT_EQ(find_by_type("ui::widgets::meter::LevelMeter").size(), 3u);
}

}  // namespace
}  // namespace ui::testing
