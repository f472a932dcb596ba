/*
 * Checks the icon a window really carries by reading its _NET_WM_ICON property back from the X
 * server. One test expects the built-in icon with its size and transparent corner; the other feeds
 * in damaged bytes and expects no property. In both, the icon is set before the window is shown,
 * and the property is read after events were pumped.
 */
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <vector>

#include <FL/Fl_Window.H>
#include <FL/x.H>

#include "ui/assets.hpp"
#include "ui/testing/pixels.hpp"
#include "ui/testing/pump.hpp"
#include "ui/window_icon.hpp"

namespace ui {
namespace {

// The window's _NET_WM_ICON as the X server holds it.
std::vector<unsigned long> net_wm_icon(const Fl_Window& window) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom property = XInternAtom(fl_display, "_NET_WM_ICON", False);
    // Reads at most 8 values: width, height and the first six pixels, enough for these tests
    // without fetching a million pixels.
    XGetWindowProperty(fl_display, fl_xid(&window), property, 0, 8, False, XA_CARDINAL, &type,
                       &format, &count, &after, &data);
    std::vector<unsigned long> head;
    if (data && format == 32) {
        // Xlib hands out format 32 data as an array of unsigned long, even where that type has 64
        // bits.
        const auto* values = reinterpret_cast<const unsigned long*>(data);
        head.assign(values, values + count);
    }
    // The buffer belongs to the caller whatever its format, so it is freed outside the check
    // above.
    if (data) {
        XFree(data);
    }
    return head;
}

class WindowIconTest : public ::testing::Test {
  protected:
    void TearDown() override { testing::screenshot_if_failed(); }
};

TEST_F(WindowIconTest, ShownWindowCarriesThe1024PixelIcon) {
    Fl_Window window(10, 10, 200, 100, "With icon");
    window.end();
    set_window_icon(window);
    window.show();
    testing::pump_until([&] { return window.visible() != 0; });
    const auto icon = net_wm_icon(window);
    ASSERT_GE(icon.size(), 3u);
    EXPECT_EQ(icon[0], 1024u);
    EXPECT_EQ(icon[1], 1024u);
    // The top-left corner of the tile is transparent: ARGB with alpha 0.
    EXPECT_EQ(icon[2] >> 24, 0u);
}

TEST_F(WindowIconTest, DamagedAssetLeavesTheDefaultIcon) {
    const auto good = assets::app_icon_png();
    std::vector<std::uint8_t> damaged(good.begin(), good.begin() + std::ptrdiff_t(good.size() / 3));
    const std::vector<std::uint8_t> garbage(4096, 0x5a);
    // Covers a file cut to a third, bytes that are no PNG and empty input; the window must still
    // open each time.
    for (const auto& bytes : {damaged, garbage, std::vector<std::uint8_t>{}}) {
        Fl_Window window(10, 10, 200, 100, "Without icon");
        window.end();
        set_window_icon(window, bytes);
        window.show();
        testing::pump_until([&] { return window.visible() != 0; });
        EXPECT_TRUE(net_wm_icon(window).empty());
        window.hide();
        testing::pump_until_idle();
    }
}

}  // namespace
}  // namespace ui
