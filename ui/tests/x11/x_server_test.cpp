/*
 * Checks the helpers that start separate programs for tests: a private X server, with or without a
 * tray and window manager, and a server process on a UDP port. Results are observed from outside,
 * through new X connections, the port and the file system.
 */
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <filesystem>

#include "ui/testing/programs.hpp"
#include "ui/testing/x_server.hpp"

namespace ui::testing {
namespace {

bool selection_owned(const std::string& display, const char* selection) {
    Display* x = XOpenDisplay(display.c_str());
    if (x == nullptr) {
        // An unreachable display also gives false, so a negative result means something only where
        // the display is known to open.
        return false;
    }
    const bool owned = XGetSelectionOwner(x, XInternAtom(x, selection, False)) != 0;
    XCloseDisplay(x);
    return owned;
}

TEST(PrivateXServer, OwnDisplayOfAnySizeWithOptionalTrayAndWindowManager) {
    XServer plain({.width = 640, .height = 480});
    ASSERT_FALSE(plain.display().empty());
    EXPECT_NE(plain.display(), std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "");
    Display* x = XOpenDisplay(plain.display().c_str());
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(DisplayWidth(x, DefaultScreen(x)), 640);
    EXPECT_EQ(DisplayHeight(x, DefaultScreen(x)), 480);
    XCloseDisplay(x);
    EXPECT_FALSE(selection_owned(plain.display(), "WM_S0"));

    XServer desktop({.tray_host = true, .window_manager = true});
    EXPECT_NE(desktop.display(), plain.display());
    // A window manager owns WM_S0 and a tray host _NET_SYSTEM_TRAY_S0 on screen 0, so ownership
    // shows that they run.
    EXPECT_TRUE(selection_owned(desktop.display(), "WM_S0"));
    EXPECT_TRUE(selection_owned(desktop.display(), "_NET_SYSTEM_TRAY_S0"));
}

TEST(ServerProgram, StartsOnAFreeLoopbackPortAndStopsByPid) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("ui-dovrel-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    {
        auto server = start_dovrel(dir);
        EXPECT_TRUE(udp_port_bound(server.port));
        EXPECT_TRUE(std::filesystem::exists(dir / "server.yaml"));
        server.process.stop();
        EXPECT_FALSE(server.process.running());
        EXPECT_FALSE(udp_port_bound(server.port));
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ui::testing
