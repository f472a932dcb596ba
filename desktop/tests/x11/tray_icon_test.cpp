/*
 * Docks the tray icon in a real tray host, trayer, on an X server private to each test, and clicks
 * it through XTest. Test and icon share one X connection, so the icon learns of nothing until
 * pump_until() reads the events and hands them over. Host and icon can be started in either order,
 * and the tests cover both.
 */
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/tray.hpp"
#include "ui/testing/process.hpp"
#include "ui/testing/x_server.hpp"

namespace {

using ui::testing::Process;
using ui::testing::XServer;

// The tray icon on its own private server, its events pumped by the test.
class TrayIconTest : public ::testing::Test {
  protected:
    void SetUp() override {
        display_ = XOpenDisplay(server_.display().c_str());
        ASSERT_NE(display_, nullptr);
    }
    void TearDown() override {
        // The icon uses the connection, so it goes before the connection is closed. The null check
        // matters because gtest runs TearDown even when SetUp failed to open the display.
        icon_.reset();
        host_.reset();
        if (display_) {
            XCloseDisplay(display_);
        }
    }

    // Calling this again replaces the earlier process, which is how a test brings the host back.
    void start_host() {
        host_.emplace(std::vector<std::string>{"trayer", "--edge", "top", "--align", "right",
                                               "--widthtype", "pixel", "--width", "120"},
                      std::map<std::string, std::string>{{"DISPLAY", server_.display()}});
    }

    void make_icon() {
        platform::tray::Options options;
        options.tooltip = "tavrune";
        options.picture = [](int side) {
            platform::tray::Picture picture{side, side, {}};
            // Four bytes a pixel, all 0xff, is opaque white: a side of 22 takes 22 * 22 * 4 = 1936
            // bytes.
            picture.rgba.assign(static_cast<std::size_t>(side) * side * 4, 0xff);
            return picture;
        };
        options.on_click = [this](const platform::tray::Click& click) {
            // Slot 0 counts left clicks and slot 1 those of any other button.
            ++clicks_[click.button == platform::tray::Click::Button::Left ? 0 : 1];
        };
        auto icon = platform::tray::TrayIcon::create(display_, std::move(options));
        ASSERT_TRUE(icon);
        icon_ = std::move(icon).value();
    }

    // Needs make_icon() first, as events go to the icon. The condition is tested after the waiting
    // events are handled and once more at the limit. A condition that stays false makes this a
    // plain wait that keeps pumping.
    bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            while (XPending(display_)) {
                XEvent event;
                XNextEvent(display_, &event);
                icon_->handle_event(event);
            }
            if (done()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return done();
    }

    int map_state() {
        XWindowAttributes attributes{};
        XGetWindowAttributes(display_, icon_->window(), &attributes);
        return attributes.map_state;
    }

    void press(int button, const platform::tray::Geometry& at) {
        // Screen -1 means the one the pointer is on. The aim is the middle of the icon.
        XTestFakeMotionEvent(display_, -1, at.x + at.w / 2, at.y + at.h / 2, CurrentTime);
        XTestFakeButtonEvent(display_, static_cast<unsigned>(button), True, CurrentTime);
        XTestFakeButtonEvent(display_, static_cast<unsigned>(button), False, CurrentTime);
        // The faked input waits in the connection's output buffer until it is flushed.
        XFlush(display_);
    }

    XServer server_{XServer::Options{}};
    Display* display_ = nullptr;
    std::optional<Process> host_;
    std::unique_ptr<platform::tray::TrayIcon> icon_;
    int clicks_[2] = {0, 0};
};

TEST_F(TrayIconTest, WithoutAHostTheIconIsNeverShownAndDocksWhenAHostArrives) {
    make_icon();
    EXPECT_FALSE(pump_until([&] { return icon_->docked(); }, std::chrono::seconds(1)));
    EXPECT_EQ(map_state(), IsUnmapped);

    start_host();
    ASSERT_TRUE(pump_until([&] { return icon_->docked(); }, std::chrono::seconds(10)));
    const platform::tray::Geometry at = icon_->geometry();
    EXPECT_GT(at.w, 0);
    EXPECT_GT(at.h, 0);

    // The host quits: undocked, and not left on the screen as a window of its own.
    host_->stop();
    ASSERT_TRUE(pump_until([&] { return !icon_->docked(); }, std::chrono::seconds(10)));
    // Goes on for a full second, so a window that reappears late is noticed.
    pump_until([] { return false; }, std::chrono::seconds(1));
    if (icon_->window()) {
        EXPECT_NE(map_state(), IsViewable);
    }

    start_host();
    EXPECT_TRUE(pump_until([&] { return icon_->docked(); }, std::chrono::seconds(10)));
}

TEST_F(TrayIconTest, ClicksOnTheDockedIcon) {
    start_host();
    make_icon();
    // Docked is not enough: a window can be mapped inside a parent that is not, and then no click
    // reaches it.
    ASSERT_TRUE(pump_until([&] { return icon_->docked() && map_state() == IsViewable; },
                           std::chrono::seconds(10)));
    const platform::tray::Geometry at = icon_->geometry();
    press(1, at);
    ASSERT_TRUE(pump_until([&] { return clicks_[0] == 1; }, std::chrono::seconds(5)));
    press(3, at);
    ASSERT_TRUE(pump_until([&] { return clicks_[1] == 1; }, std::chrono::seconds(5)));
    // A double click: the second press posts nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    press(1, at);
    press(1, at);
    pump_until([] { return false; }, std::chrono::seconds(1));
    // One click from before and one for the pair make 2; a count of 3 would mean the second press
    // was posted.
    EXPECT_EQ(clicks_[0], 2);
}

}  // namespace
