// The tray icon of a connected client under a real tray host (trayer): it docks, the close
// request hides the main window behind it while the session goes on, a left click brings the
// window back and the menu's quit ends the program cleanly; the menu stays on the screen in
// every corner. Without a host, closing quits.

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <optional>
#include <string>
#include <tuple>

#include "platform/x_error_trap.hpp"
#include "support/tavrune_driver.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::TavruneClient;
using Json = nlohmann::json;

bool docked(const Json& dump) {
    return dump.contains("tray") && dump["tray"].is_object() && dump["tray"]["docked"] == true;
}

// The top-level window at a screen point and the deepest window there.
std::pair<Window, Window> windows_at(Display* display, ui::testing::Point at) {
    const Window root = DefaultRootWindow(display);
    Window top = 0;
    int x = 0, y = 0;
    XTranslateCoordinates(display, root, root, at.x, at.y, &x, &y, &top);
    Window deepest = top;
    for (Window inside = top; inside != 0;) {
        deepest = inside;
        Window child = 0;
        XTranslateCoordinates(display, root, inside, at.x, at.y, &x, &y, &child);
        inside = child;
    }
    return {top, deepest};
}

std::string window_name(Display* display, Window window) {
    char* name = nullptr;
    if (XFetchName(display, window, &name) == 0 || name == nullptr) {
        return {};
    }
    std::string text = name;
    XFree(name);
    return text;
}

// The docked icon as a user sees it: a slot they can see and click, not a sliver, and at its
// centre the icon's own window inside the host's. A host lays a new icon out after taking it,
// so the first docked dumps may still give the place where it was taken, where nothing shows.
struct ShownIcon {
    Json tray;
    ui::testing::Point centre;
    Window host = 0;
    Window icon = 0;
};

std::optional<ShownIcon> wait_for_icon_in_tray(TavruneClient& client) {
    ShownIcon shown;
    const auto dump = client.wait_until([&](const Json& dump) {
        if (!docked(dump) || dump["tray"]["w"].get<int>() < 16 ||
            dump["tray"]["h"].get<int>() < 16) {
            return false;
        }
        const Json& tray = dump["tray"];
        shown.centre = {tray["x"].get<int>() + tray["w"].get<int>() / 2,
                        tray["y"].get<int>() + tray["h"].get<int>() / 2};
        std::tie(shown.host, shown.icon) = windows_at(client.x_display(), shown.centre);
        return shown.host != shown.icon && window_name(client.x_display(), shown.icon) == "tavrune";
    });
    if (!dump) {
        return std::nullopt;
    }
    shown.tray = (*dump)["tray"];
    return shown;
}

bool window_exists(Display* display, Window window) {
    platform::XErrorTrap trap(display);
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, window, &attributes);
    return !trap.take().has_value();
}

TEST(Tray, DockedIconHidesAndShowsTheWindowAndQuitsFromItsMenu) {
    e2e::Dovrel relay;
    ui::testing::XServer::Options with_tray;
    with_tray.tray_host = true;
    ui::testing::XServer server(with_tray);
    TavruneClient client(
        server, e2e::ClientOptions().with_settings(e2e::basic_settings("alice", relay.address())));
    ASSERT_TRUE(client.connect("alice"));
    ASSERT_TRUE(relay.wait_for_log(") connected", 20s)) << relay.log();

    const auto shown_icon = wait_for_icon_in_tray(client);
    ASSERT_TRUE(shown_icon) << "no icon shows in the tray host: " << client.last_dump().dump(1)
                            << client.log_text();
    const auto [tray, icon_centre, host, icon] = *shown_icon;
    EXPECT_FALSE(client.x_window("tavrune") && *client.x_window("tavrune") == host);
    client.screenshot("docked");

    ASSERT_TRUE(client.request_close("tavrune"));
    const auto hidden = client.wait_until(
        [](const Json& dump) { return !TavruneClient::find_window(dump, "tavrune"); });
    ASSERT_TRUE(hidden) << client.last_dump().dump(1);
    EXPECT_TRUE(client.running());
    EXPECT_TRUE(docked(*hidden));
    EXPECT_EQ(relay.log().find("CLIENT DISCONNECTED"), std::string::npos) << relay.log();

    client.click(icon_centre);
    const auto shown = client.wait_until(
        [](const Json& dump) { return TavruneClient::find_window(dump, "tavrune").has_value(); });
    ASSERT_TRUE(shown) << client.last_dump().dump(1);
    EXPECT_EQ(relay.log().find("CLIENT DISCONNECTED"), std::string::npos) << relay.log();

    client.click(icon_centre, 3);
    const auto with_menu = client.wait_until(
        [](const Json& dump) { return TavruneClient::find_window(dump, "").has_value(); });
    ASSERT_TRUE(with_menu) << client.last_dump().dump(1);
    client.screenshot("menu");
    const Json menu = *TavruneClient::find_window(*with_menu, "");
    // Two items of equal height: the second one's middle.
    client.click({menu["x"].get<int>() + menu["w"].get<int>() / 2,
                  menu["y"].get<int>() + menu["h"].get<int>() * 3 / 4});

    const auto status = client.wait_exit();
    ASSERT_TRUE(status) << "still running";
    EXPECT_EQ(*status, 0);
    EXPECT_NE(client.log_text().find("Shutdown complete"), std::string::npos) << client.log_text();
    EXPECT_TRUE(relay.wait_for_log("CLIENT DISCONNECTED", 20s)) << relay.log();
    EXPECT_FALSE(window_exists(client.x_display(), icon));
}

struct Corner {
    const char* name;
    const char* edge;
    const char* align;
};

class TrayCorners : public ::testing::TestWithParam<Corner> {};

// The menu opens where the screen can show it, whichever corner the icon docks in, and both
// items answer the mouse: Show brings the hidden window back, Quit ends the program.
TEST_P(TrayCorners, MenuOpensInsideTheScreenAndItsItemsWork) {
    constexpr int SCREEN_W = 1280, SCREEN_H = 1024;
    e2e::Dovrel relay;
    ui::testing::XServer::Options with_tray;
    with_tray.width = SCREEN_W;
    with_tray.height = SCREEN_H;
    with_tray.tray_host = true;
    with_tray.tray_edge = GetParam().edge;
    with_tray.tray_align = GetParam().align;
    // As narrow as one icon, so the icon sits in the corner itself.
    with_tray.tray_width = 26;
    ui::testing::XServer server(with_tray);
    TavruneClient client(
        server, e2e::ClientOptions().with_settings(e2e::basic_settings("alice", relay.address())));
    ASSERT_TRUE(client.connect("alice"));
    const auto shown_icon = wait_for_icon_in_tray(client);
    ASSERT_TRUE(shown_icon) << "no icon shows in the tray host: " << client.last_dump().dump(1)
                            << client.log_text();
    const Json& tray = shown_icon->tray;
    const ui::testing::Point icon_centre = shown_icon->centre;
    ASSERT_TRUE(client.request_close("tavrune"));
    ASSERT_TRUE(client.wait_until(
        [](const Json& dump) { return !TavruneClient::find_window(dump, "tavrune"); }));

    const auto open_menu = [&](const char* shot) -> std::optional<Json> {
        client.click(icon_centre, 3);
        const auto with_menu = client.wait_until(
            [](const Json& dump) { return TavruneClient::find_window(dump, "").has_value(); });
        if (!with_menu) {
            return std::nullopt;
        }
        client.screenshot(shot);
        return *TavruneClient::find_window(*with_menu, "");
    };
    const auto inside_screen = [&](const Json& menu) {
        const int x = menu["x"], y = menu["y"], w = menu["w"], h = menu["h"];
        return x >= 0 && y >= 0 && x + w <= SCREEN_W && y + h <= SCREEN_H;
    };

    const auto menu = open_menu("menu");
    ASSERT_TRUE(menu) << client.last_dump().dump(1);
    EXPECT_TRUE(inside_screen(*menu)) << menu->dump() << " icon " << tray.dump();
    // Two items of equal height: the first one's middle.
    client.click({(*menu)["x"].get<int>() + (*menu)["w"].get<int>() / 2,
                  (*menu)["y"].get<int>() + (*menu)["h"].get<int>() / 4});
    EXPECT_TRUE(client.wait_until([](const Json& dump) {
        return TavruneClient::find_window(dump, "tavrune").has_value();
    })) << client.last_dump().dump(1);

    const auto again = open_menu("menu-again");
    ASSERT_TRUE(again) << client.last_dump().dump(1);
    EXPECT_TRUE(inside_screen(*again)) << again->dump();
    client.click({(*again)["x"].get<int>() + (*again)["w"].get<int>() / 2,
                  (*again)["y"].get<int>() + (*again)["h"].get<int>() * 3 / 4});
    const auto status = client.wait_exit();
    ASSERT_TRUE(status) << "still running";
    EXPECT_EQ(*status, 0);
}

INSTANTIATE_TEST_SUITE_P(Corners, TrayCorners,
                         ::testing::Values(Corner{"TopLeft", "top", "left"},
                                           Corner{"TopRight", "top", "right"},
                                           Corner{"BottomLeft", "bottom", "left"},
                                           Corner{"BottomRight", "bottom", "right"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Tray, WithoutHostCloseRequestWhileConnectedQuits) {
    e2e::Dovrel relay;
    ui::testing::XServer server;
    TavruneClient client(
        server, e2e::ClientOptions().with_settings(e2e::basic_settings("alice", relay.address())));
    ASSERT_TRUE(client.connect("alice"));
    ASSERT_TRUE(relay.wait_for_log(") connected", 20s)) << relay.log();
    // The session screen is up: the welcome has been handled.
    ASSERT_TRUE(client.wait_until([](const Json& dump) {
        return TavruneClient::find_widget(dump, "Disconnect").has_value();
    })) << client.last_dump().dump(1);
    EXPECT_TRUE(client.last_dump()["tray"].is_null() || !docked(client.last_dump()));

    ASSERT_TRUE(client.request_close("tavrune"));
    const auto status = client.wait_exit();
    ASSERT_TRUE(status) << "still running";
    EXPECT_EQ(*status, 0);
    EXPECT_NE(client.log_text().find("Shutdown complete"), std::string::npos) << client.log_text();
}

}  // namespace
