// The viewer window on the test display: its geometry, the fitted picture read back from the
// screen, and its controls driven by XTest.

#include <gtest/gtest.h>

#include <FL/Fl.H>
#include <FL/x.H>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop/ui_message.hpp"
#include "desktop/viewer.hpp"
#include "i18n/i18n.hpp"
#include "posted_messages.hpp"
#include "ui/testing/close_request.hpp"
#include "ui/testing/input.hpp"
#include "ui/testing/pixels.hpp"
#include "ui/testing/process.hpp"
#include "ui/testing/pump.hpp"
#include "ui/testing/x_server.hpp"
#include "ui/widgets/palette.hpp"

// Last: X11 defines names the project headers use.
#include <FL/fl_draw.H>

namespace desktop {
namespace {

using testing::posted;

namespace palette = ui::widgets::palette;
using ui::testing::pump_until;
using ui::testing::pump_until_idle;

// The id the viewer is built with; the messages it posts have to carry it back.
constexpr std::uint64_t SHARER = 7;
// The same red, green and blue as the bytes solid() writes, with the low byte zero.
constexpr unsigned PICTURE = 0x20c06000;  // as an FLTK colour
constexpr unsigned BLACK = 0x00000000;

// Four bytes a pixel, in the order red, green, blue, alpha. The size is multiplied as size_t, so
// large pictures do not overflow 32 bits; 1920 x 1080 gives 8294400 bytes.
client::Bytes solid(std::uint32_t width, std::uint32_t height) {
    client::Bytes rgba(std::size_t{width} * height * 4);
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        rgba[i] = 0x20;
        rgba[i + 1] = 0xc0;
        rgba[i + 2] = 0x60;
        rgba[i + 3] = 0xff;
    }
    return rgba;
}

// Opens a viewer for a test and closes it afterwards. The helpers put pictures straight into its
// buffer and read the result back from the screen, so no stream is needed.
class ViewerWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        i18n::init("en");
        set_ui_message_wake({});
        take_ui_messages();
        viewer_ = build_viewer_window(SHARER, "alice", std::chrono::steady_clock::now());
        // The window has to be on the screen, and then drawn, before a test reads pixels or
        // clicks.
        pump_until([&] { return viewer_.window->visible() != 0; });
        pump_until_idle();
    }
    void TearDown() override {
        ui::testing::screenshot_if_failed();
        // Destroyed after the screenshot and before the queue is emptied, so a message posted
        // during the closing does not reach the next test.
        viewer_.window.reset();
        pump_until_idle();
        take_ui_messages();
    }

    // Gives the frame area exactly this size and waits for the redraw.
    void area_size(int width, int height) {
        // The bar keeps its height, so the window is made that much taller than the area wanted.
        // The checks below confirm that the layout came out that way, since the pixel tests count
        // on exact sizes.
        viewer_.window->size(width, height + VIEWER_BAR_HEIGHT);
        pump_until_idle();
        ASSERT_EQ(viewer_.frame_area->w(), width);
        ASSERT_EQ(viewer_.frame_area->h(), height);
    }
    // The colour on screen at this point of the frame area.
    unsigned area_colour(int x, int y) {
        // Adds up three offsets: the window on the screen, the area in the window and the point in
        // the area.
        return ui::testing::screen_colour(viewer_.window->x() + viewer_.frame_area->x() + x,
                                          viewer_.window->y() + viewer_.frame_area->y() + y);
    }
    void show_picture(client::Bytes rgba, std::uint32_t width, std::uint32_t height) {
        // replace() takes over the pixels and reports success even for a picture that cannot be
        // drawn; what is shown is decided at drawing time. The redraw is asked for here, as the
        // buffer is filled directly.
        ASSERT_TRUE(viewer_.buffer->replace(std::move(rgba), width, height));
        viewer_.frame_area->redraw();
        pump_until_idle();
    }

    ViewerWindow viewer_;
};

TEST_F(ViewerWindowTest, OpensCentredAtItsSizeWithTheBarBelowThePicture) {
    int x = 0, y = 0, w = 0, h = 0;
    // The centring is worked out from the full display, so the test first makes sure that nothing
    // takes a part of the work area.
    Fl::screen_work_area(x, y, w, h, 0);
    ASSERT_EQ(w, 1920) << "the test display is 1920 x 1080";
    ASSERT_EQ(h, 1080);
    Fl_Window& window = *viewer_.window;
    EXPECT_EQ(window.w(), 1280);
    // 720 for the picture and 32 for the bar below it.
    EXPECT_EQ(window.h(), 752);
    EXPECT_EQ(window.x(), (1920 - 1280) / 2);
    EXPECT_EQ(window.y(), (1080 - 752) / 2);
    // The size is in the title before any picture has come, and the close test finds the window by
    // this text.
    EXPECT_STREQ(window.label(), "alice's screen (1280x720)");
    EXPECT_EQ(window.color(), FL_BLACK);

    // The window manager is told the minimum size and that there is no maximum.
    XSizeHints hints{};
    long supplied = 0;
    ASSERT_NE(XGetWMNormalHints(fl_display, fl_xid(&window), &hints, &supplied), 0);
    // The flags say which fields of the hints were set, so the minimum is compared only after its
    // flag was seen.
    ASSERT_NE(hints.flags & PMinSize, 0);
    EXPECT_EQ(hints.min_width, VIEWER_MIN_WIDTH);
    EXPECT_EQ(hints.min_height, VIEWER_MIN_HEIGHT);
    EXPECT_EQ(hints.flags & PMaxSize, 0);

    EXPECT_EQ(viewer_.frame_area->h(), 720);
    EXPECT_EQ(viewer_.volume->w(), 120);
    // The bar begins at y 720, and its widgets sit 2 px below that edge.
    EXPECT_EQ(viewer_.volume->y(), 720 + 2);
    EXPECT_EQ(viewer_.volume->x(), 6);
    EXPECT_EQ(viewer_.volume->value(), 1.0);
    EXPECT_EQ(viewer_.mute->w(), 90);
    // The slider ends at 126 and a gap of 4 + 1 + 4 follows, so the button starts at 135.
    EXPECT_EQ(viewer_.mute->x(), 6 + 120 + 4 + 1 + 4);
    EXPECT_STREQ(viewer_.mute->label(), "Mute");
    EXPECT_EQ(viewer_.stop->w(), 120);
    EXPECT_STREQ(viewer_.stop->label(), "Stop watching");
    EXPECT_STREQ(viewer_.stats_label->label(), "--");
    // The label ends 6 px from the right edge, the same margin the slider has on the left.
    EXPECT_EQ(viewer_.stats_label->x() + viewer_.stats_label->w(), 1280 - 6);
    EXPECT_EQ(viewer_.stats_label->labelcolor(), palette::HINT_GREY);

    // The first picture is black; the bar has its own colour.
    EXPECT_EQ(area_colour(640, 360), BLACK);
    // x 3 lies left of the slider, which starts at 6, so this pixel is bare bar.
    EXPECT_EQ(ui::testing::screen_colour(window.x() + 3, window.y() + 720 + 16), palette::SIDEBAR);
    ui::testing::save_png(ui::testing::read_window(window), ui::testing::artifact_name());
}

TEST_F(ViewerWindowTest, ThePictureIsFittedAndCentredWithBlackBars) {
    struct Probe {
        int x;
        int y;
        unsigned colour;
    };
    struct Case {
        const char* name;
        int area_width;
        int area_height;
        std::vector<Probe> probes;
    };
    // A 1920 x 1080 picture in 1000 x 400 is limited by the height: 400 * 1920 / 1080 is 711 wide,
    // and (1000 - 711) / 2 puts it at x 144. In 1000 x 800 the width limits it: 1000 * 1080 / 1920
    // is 562 high, at y (800 - 562) / 2 = 119. Fractions are cut off. The probes take the pixels
    // on either side of each picture edge.
    const std::vector<Case> cases = {
        {"bars left and right, 711 x 400 at x 144",
         1000,
         400,
         {{143, 200, BLACK},
          {144, 200, PICTURE},
          {144 + 710, 200, PICTURE},
          {144 + 711, 200, BLACK},
          {500, 0, PICTURE},
          {500, 399, PICTURE}}},
        {"bars above and below, 1000 x 562 at y 119",
         1000,
         800,
         {{500, 118, BLACK},
          {500, 119, PICTURE},
          {500, 119 + 561, PICTURE},
          {500, 119 + 562, BLACK},
          {0, 400, PICTURE},
          {999, 400, PICTURE}}},
    };
    // Shown once, before the loop. The cases only resize, so the kept frame has to be fitted again
    // for each size.
    show_picture(solid(1920, 1080), 1920, 1080);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        area_size(c.area_width, c.area_height);
        for (const Probe& probe : c.probes) {
            EXPECT_EQ(area_colour(probe.x, probe.y), probe.colour)
                << "at " << probe.x << "," << probe.y;
        }
        ui::testing::save_png(ui::testing::read_window(*viewer_.window),
                              ui::testing::artifact_name(std::to_string(c.area_height)));
    }
}

TEST_F(ViewerWindowTest, AScaledPictureIsKeptUntilTheFrameOrTheAreaChanges) {
    area_size(640, 360);
    show_picture(solid(1920, 1080), 1920, 1080);
    // The counter already includes earlier drawing, so the checks compare against this value and
    // not against fixed numbers.
    const std::uint64_t first = viewer_.frame_area->scaler().scaled();
    viewer_.frame_area->redraw();
    pump_until_idle();
    EXPECT_EQ(viewer_.frame_area->scaler().scaled(), first) << "a redraw alone re-uses it";
    show_picture(solid(1920, 1080), 1920, 1080);
    EXPECT_EQ(viewer_.frame_area->scaler().scaled(), first + 1) << "a new frame";
    // In 800 x 360 the height still limits the picture to 640 x 360; it only moves to x 80, so
    // nothing needs scaling.
    area_size(800, 360);
    EXPECT_EQ(viewer_.frame_area->scaler().scaled(), first + 1)
        << "a wider area with the same picture height draws the same size";
    // Now the width is the limit and the picture becomes 800 x 450, a size that has not been
    // scaled yet.
    area_size(800, 600);
    EXPECT_EQ(viewer_.frame_area->scaler().scaled(), first + 2) << "a new drawn size";
    EXPECT_EQ(area_colour(400, 300), PICTURE);
}

TEST_F(ViewerWindowTest, APictureThatCannotBeDrawnLeavesTheAreaBlack) {
    struct Case {
        const char* name;
        client::Bytes rgba;
        std::uint32_t width;
        std::uint32_t height;
    };
    // Each case breaks one condition. The zero sizes come with a full set of pixels, so the size
    // alone is at fault, and 64 x 63 pixels are 16128 bytes where 64 x 64 needs 16384.
    std::vector<Case> cases;
    cases.push_back({"no pixels", {}, 64, 64});
    cases.push_back({"zero width", solid(64, 64), 0, 64});
    cases.push_back({"zero height", solid(64, 64), 64, 0});
    cases.push_back({"fewer bytes than its size", solid(64, 63), 64, 64});
    area_size(400, 300);
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A good picture goes first, so that the black below comes from the bad one and not from
        // the viewer's black start.
        show_picture(solid(64, 64), 64, 64);
        ASSERT_EQ(area_colour(200, 150), PICTURE);
        // The pixels are moved out of the table, which works because each case is shown once.
        show_picture(std::move(c.rgba), c.width, c.height);
        EXPECT_EQ(area_colour(200, 150), BLACK);
    }
}

// Pictures of another colour and shape, one after the other and across a resize: each is shown
// whole, fitted anew, with nothing left of the one before (the shared image is reused while the
// drawn size stays and made again when it changes).
TEST_F(ViewerWindowTest, EachNewPictureAndEachResizeShowsTheNewPictureFitted) {
    struct Step {
        const char* name;
        std::uint8_t red;  // the picture's colour: red, 0x40, 0x80
        std::uint32_t width;
        std::uint32_t height;
        int area_width;
        int area_height;
        PictureRect drawn;
    };
    // Of the sizes not worked out above, 1280 x 1024 in 1000 x 400 becomes 400 * 1280 / 1024 = 500
    // wide at x 250. In 1000 x 900 it becomes 800 high at y 50, and the wide picture, 562 high,
    // starts at (900 - 562) / 2 = 169.
    const std::vector<Step> steps = {
        {"wide picture, bars left and right", 0xf0, 1920, 1080, 1000, 400, {144, 0, 711, 400}},
        {"another picture, same drawn size", 0x10, 1920, 1080, 1000, 400, {144, 0, 711, 400}},
        {"a taller picture, new drawn size", 0xa0, 1280, 1024, 1000, 400, {250, 0, 500, 400}},
        {"the window grows: bars above and below", 0xa0, 1280, 1024, 1000, 900, {0, 50, 1000, 800}},
        {"then a wide picture again in the grown window",
         0x50,
         1920,
         1080,
         1000,
         900,
         {0, 169, 1000, 562}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        area_size(step.area_width, step.area_height);
        client::Bytes rgba(std::size_t{step.width} * step.height * 4);
        for (std::size_t i = 0; i < rgba.size(); i += 4) {
            rgba[i] = step.red;
            rgba[i + 1] = 0x40;
            rgba[i + 2] = 0x80;
            rgba[i + 3] = 0xff;
        }
        show_picture(std::move(rgba), step.width, step.height);
        // Puts the bytes written above into FLTK's order: red 0xf0 gives 0xf0408000.
        const unsigned colour = (unsigned{step.red} << 24) | 0x408000U;
        const PictureRect& d = step.drawn;
        // Two opposite corners and the centre. The last column and row are at width - 1 and height
        // - 1.
        EXPECT_EQ(area_colour(d.x, d.y), colour);
        EXPECT_EQ(area_colour(d.x + d.width - 1, d.y + d.height - 1), colour);
        EXPECT_EQ(area_colour(d.x + d.width / 2, d.y + d.height / 2), colour);
        // The bars are probed only where there are some: with d.x at 0 the picture reaches the
        // edge, and the pixel beside it would lie outside the area.
        if (d.x > 0) {
            EXPECT_EQ(area_colour(d.x - 1, d.y + d.height / 2), BLACK);
            EXPECT_EQ(area_colour(d.x + d.width, d.y + d.height / 2), BLACK);
        }
        if (d.y > 0) {
            EXPECT_EQ(area_colour(d.x + d.width / 2, d.y - 1), BLACK);
            EXPECT_EQ(area_colour(d.x + d.width / 2, d.y + d.height), BLACK);
        }
        // Compared with what the server offers rather than with true, so the same test holds on a
        // server without the extension, where the child below runs it.
        EXPECT_EQ(viewer_.frame_area->draws_through_shared_memory(),
                  XShmQueryExtension(fl_display) != 0);
    }
}

// The picture tests once more, in a child of this program on a server without MIT-SHM (a
// remote display looks the same to the viewer): it draws through the RGB path instead and
// still shows every picture fitted.
TEST(ViewerWithoutSharedMemory, ThePictureTestsPassOnTheRgbPath) {
    ui::testing::XServer server({.width = 1920, .height = 1080, .shared_memory = false});
    // The link gives the running program's full path, whatever folder it was started from.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // The filter names the picture tests alone, so the child does not run this test and start a
    // child of its own. A test renamed above has to be renamed here too. DISPLAY points the child
    // at the server just started.
    ui::testing::Process child(
        {self,
         "--gtest_filter=ViewerWindowTest.ThePictureIsFittedAndCentredWithBlackBars:"
         "ViewerWindowTest.APictureThatCannotBeDrawnLeavesTheAreaBlack:"
         "ViewerWindowTest.EachNewPictureAndEachResizeShowsTheNewPictureFitted"},
        {{"DISPLAY", server.display()}});
    EXPECT_EQ(child.wait_exit(240), 0) << "the child's failures are in the output above";
}

// The label names what the next click does, so it reads "Unmute" while the stream is muted.
// Finding exactly one message after the second click also shows that the first read emptied the
// queue.
TEST_F(ViewerWindowTest, MutePressedTwiceSendsMutedThenUnmuted) {
    ui::testing::click(*viewer_.mute);
    auto sent = posted<UiMessage::SetStreamMuted>();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].id, SHARER);
    EXPECT_TRUE(sent[0].muted);
    EXPECT_STREQ(viewer_.mute->label(), "Unmute");
    EXPECT_EQ(viewer_.mute->color(), palette::DANGER_RED);
    EXPECT_EQ(viewer_.mute->labelcolor(), palette::WHITE);

    ui::testing::click(*viewer_.mute);
    sent = posted<UiMessage::SetStreamMuted>();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_FALSE(sent[0].muted);
    EXPECT_STREQ(viewer_.mute->label(), "Mute");
    EXPECT_EQ(viewer_.mute->color(), palette::BUTTON);
    EXPECT_EQ(viewer_.mute->labelcolor(), palette::TEXT);
    pump_until_idle();
    // 3 px inside the corner, clear of the text, to see that the restored colour was really drawn
    // and not just set.
    EXPECT_EQ(ui::testing::screen_colour(viewer_.window->x() + viewer_.mute->x() + 3,
                                         viewer_.window->y() + viewer_.mute->y() + 3),
              palette::BUTTON);
}

// A fixture of its own, because the language has to be set before the window is built, and
// ViewerWindowTest builds its window in English.
class ViewerLanguagesTest : public ::testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        i18n::init(GetParam());
        set_ui_message_wake({});
        take_ui_messages();
    }
    void TearDown() override {
        ui::testing::screenshot_if_failed();
        take_ui_messages();
        // The language holds for the whole process, so it is put back for the tests that follow.
        i18n::init("en");
    }
};

// The width the label takes in the widget's font.
int text_width(const Fl_Widget& widget) {
    // fl_measure uses the current font, so the widget's own is set first. The width goes in as 0,
    // which turns wrapping off, and symbols are not interpreted.
    fl_font(widget.labelfont(), widget.labelsize());
    int w = 0;
    int h = 0;
    fl_measure(widget.label(), w, h, 0);
    return w;
}

// The bar's buttons hold their texts inside their edges, muted or not.
TEST_P(ViewerLanguagesTest, TheBarsButtonTextsFitInEveryState) {
    ViewerWindow viewer = build_viewer_window(SHARER, "alice", std::chrono::steady_clock::now());
    pump_until([&] { return viewer.window->visible() != 0; });
    pump_until_idle();
    // The viewer starts unmuted. The click at the end of a round changes the state, so the second
    // round finds it muted.
    for (const bool muted : {false, true}) {
        SCOPED_TRACE(muted);
        EXPECT_STREQ(viewer.mute->label(), i18n::tr(muted ? "unmute" : "mute").c_str());
        // The casts give the braced list a single element type.
        for (const Fl_Widget* button : {static_cast<const Fl_Widget*>(viewer.mute),
                                        static_cast<const Fl_Widget*>(viewer.stop)}) {
            SCOPED_TRACE(button->label());
            // Leaves a pixel for the edge on either side.
            EXPECT_LE(text_width(*button), button->w() - 2);
        }
        ui::testing::save_png(ui::testing::read_window(*viewer.window),
                              ui::testing::artifact_name(muted ? "muted" : "sound"));
        ui::testing::click(*viewer.mute);
    }
    viewer.window.reset();
    pump_until_idle();
}

INSTANTIATE_TEST_SUITE_P(Locales, ViewerLanguagesTest, ::testing::Values("en", "es-AR", "pt-BR"),
                         [](const auto& info) {
                             std::string name = info.param;
                             // GoogleTest allows letters, digits and underscores in these names,
                             // so "es-AR" becomes "esAR".
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name;
                         });

TEST_F(ViewerWindowTest, TheVolumeSliderSendsEveryChange) {
    const ui::testing::Point centre = ui::testing::centre_of(*viewer_.volume);
    const int left = viewer_.window->x() + viewer_.volume->x();
    // Ends 2 px from the slider's left end, so a drag from the middle lowers the volume from its
    // starting 1.0.
    ui::testing::drag(centre, {left + 2, centre.y});
    const auto sent = posted<UiMessage::SetStreamVolume>();
    // How many changes arrive depends on how the pointer events come in, so at least one is asked
    // for.
    ASSERT_GE(sent.size(), 1U);
    for (const auto& message : sent) {
        EXPECT_EQ(message.id, SHARER);
        EXPECT_GE(message.volume, 0.0F);
        EXPECT_LE(message.volume, 1.0F);
    }
    // The slider holds a double and the message a float, so the value is narrowed before
    // comparing. The last message has to match where the slider came to rest.
    EXPECT_EQ(sent.back().volume, static_cast<float>(viewer_.volume->value()));
    EXPECT_LT(viewer_.volume->value(), 0.5);
}

TEST_F(ViewerWindowTest, StopAndCloseEachSendOneStopWatching) {
    ui::testing::click(*viewer_.stop);
    auto sent = posted<UiMessage::StopWatching>();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].id, SHARER);
    EXPECT_NE(viewer_.window->visible(), 0) << "the shell closes it";

    // A click on the label posts nothing and keeps the pointer over the window, away from the
    // buttons, before the key is pressed.
    ui::testing::click(*viewer_.stats_label);
    ui::testing::key_combo("Escape");
    EXPECT_TRUE(posted<UiMessage::StopWatching>().empty());
    EXPECT_NE(viewer_.window->visible(), 0) << "Escape is ignored";

    const char* display = std::getenv("DISPLAY");
    ASSERT_NE(display, nullptr);
    // No picture was shown in this test, so the title still has the size the viewer opened with.
    ASSERT_TRUE(ui::testing::send_close_request(display, "alice's screen (1280x720)"));
    // Closing hides the window itself, whereas the button left it open, and it still posts the
    // message just once.
    EXPECT_TRUE(pump_until([&] { return viewer_.window->visible() == 0; }));
    sent = posted<UiMessage::StopWatching>();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].id, SHARER);
}

}  // namespace
}  // namespace desktop
