/*
 * Runs the X11 capture path against a private X server and checks the pictures it returns pixel by
 * pixel. Painter draws a list of Fill rectangles on the root window over its own connection,
 * Capturer reads the screen back, and expected_picture computes from the same list what compare
 * should find. ScopedDisplay points DISPLAY at the server, so it has to exist before a capturer is
 * opened. The fixture shares one server and one painter among its tests and lays out the monitors
 * and the scene anew before each, since some tests move or delete a monitor.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include "../log_capture.hpp"
#include "ui/testing/x_server.hpp"
#include "video/capture/capturer.hpp"
#include "video/codec/encoder.hpp"

namespace video::capture {
namespace {

struct Rgb {
    std::uint8_t r, g, b;
};

// A rectangle in screen coordinates. In a list, later fills cover earlier ones, both on the server
// and in expected_picture, so the order is part of the scene.
struct Fill {
    int x, y;
    unsigned width, height;
    Rgb colour;
};

// DISPLAY for the code under test while it lives; the previous value comes back after.
class ScopedDisplay {
  public:
    // A null display unsets the variable, which differs from setting it to an empty string.
    explicit ScopedDisplay(const char* display) {
        // The value is copied into a string because the pointer from getenv may go stale once
        // setenv or unsetenv changes the environment.
        if (const char* old = std::getenv("DISPLAY")) {
            saved_ = old;
        }
        if (display != nullptr) {
            setenv("DISPLAY", display, 1);
        } else {
            unsetenv("DISPLAY");
        }
    }
    ~ScopedDisplay() {
        if (saved_) {
            setenv("DISPLAY", saved_->c_str(), 1);
        } else {
            unsetenv("DISPLAY");
        }
    }
    ScopedDisplay(const ScopedDisplay&) = delete;
    ScopedDisplay& operator=(const ScopedDisplay&) = delete;

  private:
    // Empty when DISPLAY was not set before, so the destructor unsets it again.
    std::optional<std::string> saved_;
};

// A test's own connection: paints the root window and lays out RandR monitors.
class Painter {
  public:
    // Throws when the connection fails. The destructor does not run for a half-built object, so
    // XFreeGC and XCloseDisplay never see a null display.
    explicit Painter(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
        if (display_ == nullptr) {
            throw std::runtime_error("cannot open " + display);
        }
        root_ = DefaultRootWindow(display_);
        gc_ = XCreateGC(display_, root_, 0, nullptr);
    }
    ~Painter() {
        XFreeGC(display_, gc_);
        XCloseDisplay(display_);
    }
    Painter(const Painter&) = delete;
    Painter& operator=(const Painter&) = delete;

    void paint(const std::vector<Fill>& fills) {
        for (const Fill& f : fills) {
            // Packs the pixel value directly as 0xRRGGBB instead of asking for a colour, which
            // relies on a true-colour root visual with that layout. For example {250, 200, 10}
            // becomes 0xFAC80A.
            XSetForeground(
                display_, gc_,
                (unsigned long){f.colour.r} << 16 | (unsigned long){f.colour.g} << 8 | f.colour.b);
            XFillRectangle(display_, root_, gc_, f.x, f.y, f.width, f.height);
        }
        // Xlib buffers requests. Waiting for the server here means that a capture over another
        // connection finds the finished scene.
        XSync(display_, False);
    }

    // Defines (or redefines) a monitor by name; `with_output` makes it cover the screen's one
    // output, so the server lists no automatic monitor for it.
    void set_monitor(const char* name, int x, int y, int width, int height, bool with_output,
                     bool primary = false) {
        // Xvfb refuses to replace a monitor of the same name: delete it first (BadAtom when
        // there is none).
        const XErrorHandler previous = XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
        // X errors arrive asynchronously and Xlib's default handler ends the process. The sync
        // must therefore come before the old handler returns, so that a BadAtom from this delete
        // still meets the silent one. The handler is shared by the whole process, not by this
        // connection alone.
        XRRDeleteMonitor(display_, root_, XInternAtom(display_, name, False));
        XSync(display_, False);
        XSetErrorHandler(previous);
        XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display_, root_);
        // Zero outputs is valid: the monitor is then just a named rectangle, which is how two
        // monitors fit on a screen with one output.
        const int outputs = with_output && resources->noutput > 0 ? 1 : 0;
        XRRMonitorInfo* monitor = XRRAllocateMonitor(display_, outputs);
        monitor->name = XInternAtom(display_, name, False);
        monitor->x = x;
        monitor->y = y;
        monitor->width = width;
        monitor->height = height;
        // The physical size in millimetres, made up at four pixels to the millimetre: 960 pixels
        // give 240.
        monitor->mwidth = width / 4;
        monitor->mheight = height / 4;
        monitor->primary = primary ? True : False;
        if (outputs > 0) {
            monitor->outputs[0] = resources->outputs[0];
        }
        XRRSetMonitor(display_, root_, monitor);
        XFree(monitor);
        XRRFreeScreenResources(resources);
        // As in paint, the new layout is in force on the server before the caller goes on to
        // capture.
        XSync(display_, False);
    }

  private:
    Display* display_;
    Window root_;
    GC gc_;
};

// What the painter's fills give inside one rectangle of the screen, in RGBA.
std::vector<std::uint8_t> expected_picture(const std::vector<Fill>& fills, int left, int top,
                                           unsigned width, unsigned height) {
    // Starts zeroed, alpha included, so a pixel that no fill covers stays transparent and cannot
    // match an opaque captured one. The scene's background covers the full screen and avoids this.
    std::vector<std::uint8_t> rgba(std::size_t{width} * height * 4);
    for (const Fill& f : fills) {
        // Clips the fill to the wanted rectangle. The bar at x 900, 200 wide, seen from left 960
        // with width 960, runs from column 960 up to 1100 and so fills picture columns 0 to 139.
        // The sums mix int and unsigned, and min<int> brings them back to signed for the
        // comparison.
        for (int y = std::max(f.y, top); y < std::min<int>(f.y + f.height, top + height); ++y) {
            for (int x = std::max(f.x, left); x < std::min<int>(f.x + f.width, left + width); ++x) {
                std::uint8_t* p = rgba.data() + (std::size_t(y - top) * width + (x - left)) * 4;
                p[0] = f.colour.r;
                p[1] = f.colour.g;
                p[2] = f.colour.b;
                p[3] = 255;
            }
        }
    }
    return rgba;
}

// Counts differing pixels and names the first, so a failure says where.
std::string compare(const std::vector<std::uint8_t>& got, const std::vector<std::uint8_t>& want,
                    unsigned width) {
    // Unequal sizes end here, because the loop below indexes both buffers by the length of the
    // first.
    if (got.size() != want.size()) {
        return "sizes differ: " + std::to_string(got.size()) + " vs " + std::to_string(want.size());
    }
    std::size_t wrong = 0;
    std::string first;
    for (std::size_t i = 0; i < got.size(); i += 4) {
        // Alpha counts too: a capture has to deliver 255 there, as expected_picture does.
        if (std::equal(got.begin() + long(i), got.begin() + long(i) + 4, want.begin() + long(i))) {
            continue;
        }
        if (wrong++ == 0) {
            // Turns the byte offset into a pixel number and then into coordinates within the
            // picture, not the screen. Pixel 5000 at width 960 is (200,5).
            const std::size_t p = i / 4;
            first = "first at (" + std::to_string(p % width) + "," + std::to_string(p / width) +
                    "): got " + std::to_string(got[i]) + "," + std::to_string(got[i + 1]) + "," +
                    std::to_string(got[i + 2]) + "," + std::to_string(got[i + 3]) + " want " +
                    std::to_string(want[i]) + "," + std::to_string(want[i + 1]) + "," +
                    std::to_string(want[i + 2]) + "," + std::to_string(want[i + 3]);
        }
    }
    // An empty string means equal, so tests compare the result with "" and get the description
    // printed on failure.
    return wrong == 0 ? std::string() : std::to_string(wrong) + " pixels differ, " + first;
}

// The whole 1920 × 1080 screen: a background, then rectangles on both halves and one across
// the middle.
const std::vector<Fill> SCENE = {
    {0, 0, 1920, 1080, {20, 30, 40}},
    {100, 100, 200, 150, {255, 0, 0}},              // left half only
    {960, 0, 50, 50, {0, 255, 0}},                  // right half's top-left corner
    {1500, 700, 120, 80, {0, 0, 255}},              // inside the right half
    {900, 500, 200, 40, {250, 200, 10}},            // across the border
    {1919 - 9, 1079 - 9, 10, 10, {255, 255, 255}},  // the screen's last pixels
};

// Fatal assertions need a function returning void, so a failed capture is recorded with
// ADD_FAILURE and a default image is returned. The size checks in the callers then stop or fail
// the test.
CapturedImage capture_ok(Capturer& capturer) {
    auto image = capturer.capture();
    if (!image) {
        ADD_FAILURE() << image.error().text();
        return {};
    }
    return std::move(image).value();
}

// Defines no monitor, so the server's automatic one is captured. The declaration order matters:
// the painter is destroyed first, then DISPLAY is restored, and the server goes last.
TEST(X11Capture, OneMonitorIsTheWholeScreen) {
    ui::testing::XServer server({.width = 1920, .height = 1080});
    ScopedDisplay display(server.display().c_str());
    Painter painter(server.display());
    painter.paint(SCENE);

    auto capturer = Capturer::open(0, Quality::Q1080p30);
    ASSERT_TRUE(capturer.ok()) << capturer.error().text();
    EXPECT_EQ(capturer->monitor().width, 1920u);
    EXPECT_EQ(capturer->monitor().height, 1080u);
    EXPECT_FALSE(capturer->monitor().name.empty());

    const CapturedImage image = capture_ok(*capturer);
    ASSERT_EQ(image.width, 1920u);
    ASSERT_EQ(image.height, 1080u);
    EXPECT_EQ(compare(image.rgba, expected_picture(SCENE, 0, 0, 1920, 1080), 1920), "");
}

class X11TwoMonitors : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        server_ = std::make_unique<ui::testing::XServer>(
            ui::testing::XServer::Options{.width = 1920, .height = 1080});
        // Held for the whole suite: when its last client leaves, the server resets, and
        // connections made meanwhile are refused.
        painter_ = std::make_unique<Painter>(server_->display());
    }
    // Closes the painter's connection while its server still exists.
    static void TearDownTestSuite() {
        painter_.reset();
        server_.reset();
    }

    void SetUp() override {
        // The optional delays setting DISPLAY until the server's name is known. It dies with the
        // fixture object, which googletest creates afresh for each test, and so restores the
        // variable every time.
        display_.emplace(server_->display().c_str());
        // The server lists a primary monitor first: LEFT stays first.
        painter_->set_monitor("LEFT", 0, 0, 960, 1080, true, true);
        // Created without an output because LEFT has already taken the only one. Deleting and
        // redefining it here also undoes whatever the previous test did to it.
        painter_->set_monitor("RIGHT", 960, 0, 960, 1080, false);
        painter_->paint(SCENE);
    }

    static std::unique_ptr<ui::testing::XServer> server_;
    static std::unique_ptr<Painter> painter_;
    std::optional<ScopedDisplay> display_;
};

std::unique_ptr<ui::testing::XServer> X11TwoMonitors::server_;
std::unique_ptr<Painter> X11TwoMonitors::painter_;

// The green square at x 960 must land at the picture's top-left corner, and the bar across the
// border must appear cut to its right part, so an offset wrong by one pixel shows.
TEST_F(X11TwoMonitors, ListsBothAndCapturesExactlyTheSecondOnesRectangle) {
    auto source = open_x11_screen();
    ASSERT_TRUE(source.ok()) << source.error().text();
    auto monitors = (*source)->monitors();
    ASSERT_TRUE(monitors.ok()) << monitors.error().text();
    ASSERT_EQ(monitors->size(), 2u);
    EXPECT_EQ((*monitors)[0].name, "LEFT");
    EXPECT_EQ((*monitors)[1].name, "RIGHT");
    EXPECT_EQ((*monitors)[1].x, 960);
    EXPECT_EQ((*monitors)[1].y, 0);
    EXPECT_EQ((*monitors)[1].width, 960u);
    EXPECT_EQ((*monitors)[1].height, 1080u);
    EXPECT_TRUE((*monitors)[0].primary);
    EXPECT_FALSE((*monitors)[1].primary);

    // Has to exist before the capturer opens, since the expected line is logged during opening.
    LogCapture log({"video::capture"});
    auto capturer = Capturer::open(1, Quality::Q720p30);
    ASSERT_TRUE(capturer.ok()) << capturer.error().text();
    EXPECT_TRUE(log.contains("info Capturer: monitor='RIGHT' (960x1080), target=720p 30fps"));
    const CapturedImage image = capture_ok(*capturer);
    // The picture keeps the monitor's own size although the target is 720p; the quality does not
    // scale the capture.
    ASSERT_EQ(image.width, 960u);
    ASSERT_EQ(image.height, 1080u);
    EXPECT_EQ(compare(image.rgba, expected_picture(SCENE, 960, 0, 960, 1080), 960), "");
}

TEST_F(X11TwoMonitors, AnIndexBeyondTheListIsNotFound) {
    auto capturer = Capturer::open(5, Quality::Q720p30);
    ASSERT_FALSE(capturer.ok());
    EXPECT_EQ(capturer.error().text(), "monitor index 5 not found");
}

// The same capturer and encoder are used before and after the change, so both must notice the new
// size by themselves.
TEST_F(X11TwoMonitors, ARedefinedMonitorIsCapturedAtItsNewSizeAndTheEncoderReopens) {
    auto capturer = Capturer::open(1, Quality::Q720p30);
    ASSERT_TRUE(capturer.ok()) << capturer.error().text();
    auto encoder = codec::select_encoder(Quality::Q720p30);
    ASSERT_TRUE(encoder.ok()) << encoder.error().text();
    LogCapture log({"video::codec"});

    CapturedImage first = capture_ok(*capturer);
    ASSERT_EQ(first.width, 960u);
    ASSERT_TRUE(encoder->encode(first).ok());

    // The new rectangle covers columns 1280 to 1919 and rows 200 to 679, still wholly on the
    // screen.
    painter_->set_monitor("RIGHT", 1280, 200, 640, 480, false);
    CapturedImage second = capture_ok(*capturer);
    ASSERT_EQ(second.width, 640u);
    ASSERT_EQ(second.height, 480u);
    EXPECT_EQ(compare(second.rgba, expected_picture(SCENE, 1280, 200, 640, 480), 640), "");
    // About one frame interval at 30 fps, so the second picture has a plausible time.
    second.timestamp_ms = 33;
    auto packets = encoder->encode(second);
    ASSERT_TRUE(packets.ok()) << packets.error().text();
    EXPECT_EQ(log.count_starting_with(
                  "info encoder: source resolution changed 960x1080 → 640x480, reopening session"),
              1u);
    // Fatal, because front() on an empty list is undefined.
    ASSERT_FALSE(packets->empty());
    // A reopened session has no earlier pictures to refer to, so its first packet must be
    // decodable alone.
    EXPECT_TRUE(packets->front().keyframe);
    EXPECT_EQ(packets->front().width, 640u);
}

// The monitor disappears after a successful open, so the failure must come from capture() and
// carry the Capture kind, not the enumeration one.
TEST_F(X11TwoMonitors, AMonitorGoneAtCaptureTimeIsACaptureError) {
    auto capturer = Capturer::open(1, Quality::Q720p30);
    ASSERT_TRUE(capturer.ok()) << capturer.error().text();
    {
        Display* x = XOpenDisplay(server_->display().c_str());
        XRRDeleteMonitor(x, DefaultRootWindow(x), XInternAtom(x, "RIGHT", False));
        // Closing the connection also flushes and syncs it, so the deletion has taken effect
        // before the capture below. The suite's painter stays connected, which keeps the server
        // from resetting.
        XCloseDisplay(x);
    }
    auto image = capturer->capture();
    ASSERT_FALSE(image.ok());
    EXPECT_EQ(image.error().kind(), CaptureError::Kind::Capture);
    EXPECT_EQ(image.error().text(), "capture failed: monitor 1 is gone");
}

TEST_F(X11TwoMonitors, AMonitorReachingOffTheScreenIsACaptureErrorNotAnExit) {
    // Columns 1600 to 2559 on a 1920 wide screen: 640 of them lie outside. Opening still succeeds,
    // and the server refuses the read with BadMatch, which would end the process under Xlib's
    // default handler.
    painter_->set_monitor("RIGHT", 1600, 0, 960, 1080, false);
    LogCapture log({"video::capture"});
    auto capturer = Capturer::open(1, Quality::Q720p30);
    ASSERT_TRUE(capturer.ok()) << capturer.error().text();
    auto image = capturer->capture();
    ASSERT_FALSE(image.ok());
    EXPECT_EQ(image.error().kind(), CaptureError::Kind::Capture);
    EXPECT_NE(image.error().text().find("BadMatch"), std::string::npos) << image.error().text();

    // Back on the screen it captures again, still through shared memory.
    painter_->set_monitor("RIGHT", 960, 0, 960, 1080, false);
    const CapturedImage again = capture_ok(*capturer);
    EXPECT_EQ(compare(again.rgba, expected_picture(SCENE, 960, 0, 960, 1080), 960), "");
    // One BadMatch must not be taken for broken shared memory, so no warning about it may appear.
    EXPECT_EQ(log.count_starting_with("warning MIT-SHM"), 0u);
}

TEST(X11Capture, WithoutSharedMemoryXGetImageGivesTheSamePicture) {
    ui::testing::XServer server({.width = 1920, .height = 1080, .shared_memory = false});
    ScopedDisplay display(server.display().c_str());
    Painter painter(server.display());
    painter.paint(SCENE);
    painter.set_monitor("RIGHT", 960, 0, 960, 1080, false);

    LogCapture log({"video::capture"});
    auto capturer = Capturer::open(0, Quality::Q720p30);
    ASSERT_TRUE(capturer.ok()) << capturer.error().text();
    EXPECT_EQ(log.count_starting_with("debug X11 screen capture on"), 1u);
    EXPECT_NE(log.lines().front().find("MIT-SHM no"), std::string::npos);
    // RIGHT has to be the monitor at index 0 here: the width of 960 tells it from the full 1920
    // screen.
    const CapturedImage image = capture_ok(*capturer);
    ASSERT_EQ(image.width, 960u);
    EXPECT_EQ(compare(image.rgba, expected_picture(SCENE, 960, 0, 960, 1080), 960), "");
}

// Covers both ways to have no server: DISPLAY unset, and a display number that nothing answers.
// Both must fail in open() with the enumeration kind, each with its own text.
TEST(X11Capture, NoDisplayFailsToEnumerate) {
    const struct {
        const char* display;
        const char* text;
    } cases[] = {
        {nullptr, "failed to enumerate monitors: no X display (DISPLAY is not set)"},
        {":64999", "failed to enumerate monitors: cannot open X display :64999"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Built anew for each case, so DISPLAY returns to its earlier value between them.
        ScopedDisplay display(c.display);
        auto capturer = Capturer::open(0, Quality::Q720p30);
        ASSERT_FALSE(capturer.ok());
        EXPECT_EQ(capturer.error().kind(), CaptureError::Kind::EnumerateMonitors);
        EXPECT_EQ(capturer.error().text(), c.text);
    }
}

}  // namespace
}  // namespace video::capture
