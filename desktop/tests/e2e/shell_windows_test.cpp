// The splash and the main window of the real program, where they land and what they show, on
// a 1280 x 1024 screen without a window manager.

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "support/tavrune_driver.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::TavruneClient;
using Json = nlohmann::json;

bool has_window(const Json& dump, int w, int h) {
    for (const auto& window : dump["windows"]) {
        if (window["w"] == w && window["h"] == h) {
            return true;
        }
    }
    return false;
}

Json window_sized(const Json& dump, int w, int h) {
    for (const auto& window : dump["windows"]) {
        if (window["w"] == w && window["h"] == h) {
            return window;
        }
    }
    return Json::object();
}

// Width and height at the head of the window's _NET_WM_ICON, or {0, 0}.
std::pair<long, long> icon_size(Display* display, Window window) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, left = 0;
    unsigned char* data = nullptr;
    const Atom icon = XInternAtom(display, "_NET_WM_ICON", False);
    if (XGetWindowProperty(display, window, icon, 0, 2, False, XA_CARDINAL, &type, &format, &count,
                           &left, &data) != Success ||
        data == nullptr) {
        return {0, 0};
    }
    std::pair<long, long> size{0, 0};
    if (format == 32 && count == 2) {
        const auto* values = reinterpret_cast<const long*>(data);
        size = {values[0], values[1]};
    }
    XFree(data);
    return size;
}

TEST(ShellWindows, SplashThenMainWindowCentredWithBackgroundAndIcon) {
    ui::testing::XServer server;
    // The check waits on a server that never answers, so the splash stays up for a while.
    e2e::SilentPort update_server;
    TavruneClient client(server, e2e::ClientOptions()
                                     .with_settings(e2e::basic_settings("alice", "127.0.0.1:9"))
                                     .with_update_url(update_server.url()));

    const auto splash = client.wait_until([](const Json& d) { return has_window(d, 400, 200); });
    ASSERT_TRUE(splash) << client.last_dump().dump(1);
    const Json splash_window = window_sized(*splash, 400, 200);
    EXPECT_EQ(splash_window["x"], 440);
    EXPECT_EQ(splash_window["y"], 412);
    EXPECT_TRUE(TavruneClient::find_widget(*splash, "tavrune"));
    EXPECT_TRUE(client.wait_until_painted("tavrune"));
    client.screenshot("splash");

    const auto main = client.wait_until(
        [](const Json& d) { return has_window(d, 1000, 700) && !has_window(d, 400, 200); });
    ASSERT_TRUE(main) << client.last_dump().dump(1);
    const Json main_window = window_sized(*main, 1000, 700);
    EXPECT_EQ(main_window["title"], "tavrune");
    EXPECT_EQ(main_window["x"], 140);
    EXPECT_EQ(main_window["y"], 162);
    EXPECT_EQ(main->at("windows").size(), 1u);

    ASSERT_TRUE(client.wait_until_painted("tavrune"));
    client.screenshot("main");
    // A corner of the window, outside the centred connect form.
    EXPECT_EQ(client.pixel(145, 167), 0x1a1d21u);
    const auto x_window = client.x_window("tavrune");
    ASSERT_TRUE(x_window);
    EXPECT_EQ(icon_size(client.x_display(), *x_window), std::make_pair(1024L, 1024L));
}

}  // namespace
