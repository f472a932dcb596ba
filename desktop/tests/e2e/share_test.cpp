// Screen sharing between real clients through a real dovrel that takes one sharer and one
// viewer per stream: alice shares her screen in a known colour, bob watches it, carol is
// refused both as a second viewer and as a second sharer.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "support/tavrune_driver.hpp"

// Last: Xlib's macros would clash with names above.
#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;
using e2e::TavruneClient;
using Json = nlohmann::json;

// The colour ties both ends of the share together: paint_root puts it on alice's root window, and
// frame_shows looks for it in bob's viewer. The tests read everything else from JSON dumps of the
// clients, polled until a condition holds. Its channels, 0x20, 0xc0 and 0x60, lie further apart
// than the tolerance of close_to, so a picture with red and blue swapped does not pass.
constexpr std::uint32_t ROOT_COLOUR = 0x20c060;

// The whole text of a row has to be equal, not just a part of it. Windows without a "chat" array
// count as empty. Old rows match as well, so a wait on a text that was already in the chat ends at
// once.
bool chat_has(const Json& dump, const std::string& text) {
    for (const auto& window : dump["windows"]) {
        for (const auto& row : window.value("chat", Json::array())) {
            if (row.value("text", "") == text) {
                return true;
            }
        }
    }
    return false;
}

// The pattern has to cover the full title, since regex_match does not search inside it. The first
// match is returned as a copy, which stays usable after the dump is gone but does not follow later
// changes of the window.
std::optional<Json> window_matching(const Json& dump, const std::regex& title) {
    for (const auto& window : dump["windows"]) {
        if (std::regex_match(window.value("title", ""), title)) {
            return window;
        }
    }
    return std::nullopt;
}

// The first widget in dump order that `match` accepts is returned as a copy. The window is const,
// and operator[] on a const object must not be given a missing key, so a "widgets" entry has to be
// there.
std::optional<Json> widget_in(const Json& window, const std::function<bool(const Json&)>& match) {
    for (const auto& widget : window["widgets"]) {
        if (match(widget)) {
            return widget;
        }
    }
    return std::nullopt;
}

// The user row of `name` in the sidebar.
std::optional<Json> user_row(const Json& dump, const std::string& name) {
    for (const auto& window : dump["windows"]) {
        if (auto row = widget_in(window, [&](const Json& w) {
                // The contains check has to come first: most kinds of widget need not have a
                // "sidebar_row", and reading a missing key from a const object is undefined.
                return w.contains("sidebar_row") && w["sidebar_row"].value("name", "") == name;
            })) {
            return row;
        }
    }
    return std::nullopt;
}

// Compares the three low bytes one by one and lets each differ by up to 24; bits above them are
// ignored. Against 0x20c060, the colour 0x30b070 passes with 16 in each channel, while 0x20c080
// fails because its low byte is 32 off.
bool close_to(std::uint32_t colour, std::uint32_t wanted) {
    for (int shift : {0, 8, 16}) {
        // The casts to int keep the difference signed; unsigned values would wrap when `wanted` is
        // the larger one.
        const int a = static_cast<int>((colour >> shift) & 0xff);
        const int b = static_cast<int>((wanted >> shift) & 0xff);
        if (std::abs(a - b) > 24) {
            return false;
        }
    }
    return true;
}

void paint_root(TavruneClient& client, std::uint32_t colour) {
    Display* display = client.x_display();
    const Window root = DefaultRootWindow(display);
    // Setting the background changes nothing on the screen by itself; the clear paints it, and
    // XSync returns only after the server has handled both. The colour goes in as a raw pixel
    // value, so the root visual has to store red, green and blue in that byte order.
    XSetWindowBackground(display, root, colour);
    XClearWindow(display, root);
    XSync(display, False);
}

// Waits until the frame area of the viewer window `shown` holds `colour` near its top middle.
bool frame_shows(TavruneClient& client, const Json& shown, std::uint32_t colour) {
    const auto area = widget_in(
        shown, [](const Json& w) { return w.value("type", "") == "desktop::ViewerFrameArea"; });
    if (!area) {
        // The function returns bool, so the ASSERT macros cannot be used here. Each failing path
        // records its own reason and then returns false to the caller's EXPECT_TRUE.
        ADD_FAILURE() << "no frame area: " << shown.dump(1);
        return false;
    }
    if (!client.wait_until_painted(shown.value("title", ""))) {
        ADD_FAILURE() << "the viewer is not painted";
        return false;
    }
    // The sample point is the horizontal middle, 6 pixels below the top edge. The same spot of the
    // shared screen has to be bare root, because a window of another colour there would keep the
    // loop from matching.
    const int x = area->value("x", 0) + area->value("w", 0) / 2;
    const int y = area->value("y", 0) + 6;
    // The deadline only ends a hang: a loaded machine may take its time over the first frames.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (close_to(client.pixel(x, y), colour)) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    // This reads the pixel anew, so the value printed can differ from the last one compared.
    ADD_FAILURE() << "the frame shows " << std::hex << client.pixel(x, y);
    return false;
}

// Right-clicks the user's row and presses Watch in the popup that opens.
void watch(TavruneClient& client, const std::string& name) {
    // One dump is taken without waiting, so the row has to be in the list already. A failed ASSERT
    // leaves only this helper, and the calling test goes on to its next step.
    const Json dump = client.dump();
    const auto row = user_row(dump, name);
    ASSERT_TRUE(row) << dump.dump(1);
    client.click(TavruneClient::centre_of(*row), 3);
    const auto popup = client.wait_until([](const Json& d) {
        for (const auto& window : d["windows"]) {
            // The popup is recognised by its size alone, 200 x 165; a popup of any other size lets
            // the wait run out.
            if (window.value("w", 0) == 200 && window.value("h", 0) == 165) {
                return true;
            }
        }
        return false;
    });
    ASSERT_TRUE(popup) << "the popup of a sharing user: " << client.last_dump().dump(1);
    ASSERT_TRUE(client.click_label("Watch stream"));
}

// Clicks Share screen and then Start in the 320 x 200 dialog.
void start_share(TavruneClient& client) {
    ASSERT_TRUE(client.click_label("Share screen"));
    // "Share screen" is both the label of the button and the title of the dialog, so the wait
    // looks for a window rather than a widget.
    const auto dialog = client.wait_until(
        [](const Json& d) { return TavruneClient::find_window(d, "Share screen").has_value(); });
    ASSERT_TRUE(dialog) << client.last_dump().dump(1);
    const Json window = *TavruneClient::find_window(*dialog, "Share screen");
    // A wrong size is reported but does not end the helper, so the share is still started.
    EXPECT_EQ(window.value("w", 0), 320);
    EXPECT_EQ(window.value("h", 0), 200);
    ASSERT_TRUE(client.wait_until_painted("Share screen"));
    ASSERT_TRUE(client.click_label("Start sharing"));
}

TEST(ShareE2E, AliceSharesBobWatchesCarolIsRefused) {
    // The relay takes the limits in its constructor, so they have to be filled in first. With both
    // at 1, alice's share and bob's viewer use up what carol asks for later.
    e2e::ServerSettings limits;
    limits.max_sharers = 1;
    limits.max_viewers_per_stream = 1;
    e2e::Dovrel relay(limits);
    // The X servers are declared before the clients that run on them, so they are destroyed after
    // them.
    ui::testing::XServer xa, xb, xc;
    TavruneClient alice(
        xa, e2e::ClientOptions().with_settings(e2e::basic_settings("alice", relay.address())));
    TavruneClient bob(
        xb, e2e::ClientOptions().with_settings(e2e::basic_settings("bob", relay.address())));
    TavruneClient carol(
        xc, e2e::ClientOptions().with_settings(e2e::basic_settings("carol", relay.address())));
    ASSERT_TRUE(alice.connect("alice"));
    ASSERT_TRUE(bob.connect("bob"));
    ASSERT_TRUE(carol.connect("carol"));
    ASSERT_TRUE(relay.wait_for_log("carol (", 20s)) << relay.log();
    paint_root(alice, ROOT_COLOUR);

    // Alice shares: her button turns red, her chat says so, her statistics line appears.
    start_share(alice);
    const auto sharing = alice.wait_until([](const Json& d) {
        const auto button = TavruneClient::find_widget(d, "Stop sharing");
        return button && button->value("color", "") == "#e01e5a" &&
               chat_has(d, "Screen share started (1080p 30fps)");
    });
    ASSERT_TRUE(sharing) << alice.last_dump().dump(1);
    const auto stats_line = alice.wait_until(
        [](const Json& d) {
            // The match is on a part of the label, so the other figures in the line may be
            // anything.
            for (const auto& window : d["windows"]) {
                if (widget_in(window, [](const Json& w) {
                        return w.value("label", "").find("1080p 30fps") != std::string::npos;
                    })) {
                    return true;
                }
            }
            return false;
        },
        5s);
    EXPECT_TRUE(stats_line) << alice.last_dump().dump(1);
    alice.screenshot("sharing");

    // Bob sees the live badge and watches: the viewer opens, then takes the real size.
    const auto badge = bob.wait_until([](const Json& d) {
        const auto row = user_row(d, "alice");
        return row && !(*row)["sidebar_row"].value("badge", "").empty();
    });
    ASSERT_TRUE(badge) << bob.last_dump().dump(1);
    watch(bob, "alice");
    const auto opened = bob.wait_until([](const Json& d) {
        // The second test accepts any size, 1280x720 included, because the title may already have
        // changed by the time a dump is taken.
        return TavruneClient::find_window(d, "alice's screen (1280x720)").has_value() ||
               window_matching(d, std::regex(R"(alice's screen \(\d+x\d+\))")).has_value();
    });
    ASSERT_TRUE(opened) << bob.last_dump().dump(1);
    // The lookahead turns down exactly "(1280x720)", the size the viewer opens with, so
    // "(1280x1024)" matches and the wait ends only after the title has changed. A shared screen
    // that really was 1280x720 would never match.
    const std::regex real_size(R"(alice's screen \((?!1280x720\))\d+x\d+\))");
    const auto retitled =
        bob.wait_until([&](const Json& d) { return window_matching(d, real_size).has_value(); });
    ASSERT_TRUE(retitled) << bob.last_dump().dump(1);
    const Json viewer = *window_matching(*retitled, real_size);
    EXPECT_EQ(viewer.value("title", ""), "alice's screen (1280x1024)");

    // Her colour in his frame area, and the statistics in place of "--".
    const auto with_stats = bob.wait_until(
        [&](const Json& d) {
            // The window is looked up again in each dump, since `viewer` is a copy from before the
            // statistics arrived.
            const auto shown = window_matching(d, real_size);
            return shown && widget_in(*shown, [](const Json& w) {
                       return w.value("label", "").find("KB/s") != std::string::npos;
                   });
        },
        5s);
    ASSERT_TRUE(with_stats) << bob.last_dump().dump(1);
    EXPECT_TRUE(frame_shows(bob, *window_matching(*with_stats, real_size), ROOT_COLOUR));
    bob.screenshot("watching");

    // Carol is a second viewer and a second sharer: both refused.
    watch(carol, "alice");
    // Bob has to be watching still at this point, as it is his viewer that fills the only place.
    EXPECT_TRUE(carol.wait_until([](const Json& d) {
        return chat_has(d, "Can't watch alice: this stream is at its viewer limit");
    })) << carol.last_dump().dump(1);
    // The refusal shows on her session screen and stops her share at once.
    start_share(carol);
    const auto denied = carol.wait_until([](const Json& d) {
        const auto banner = TavruneClient::find_widget(
            d, "Screen share denied: the server's screen share limit is reached");
        // A banner of zero width would not be visible, so its label alone is not enough. The
        // Disconnect button shows that carol is still in the session and not back on the connect
        // screen.
        return banner && banner->value("w", 0) > 0 &&
               TavruneClient::find_widget(d, "Disconnect").has_value();
    });
    EXPECT_TRUE(denied) << carol.last_dump().dump(1);
    carol.screenshot("denied");
    EXPECT_TRUE(carol.wait_until([](const Json& d) {
        // Chat rows stay after the event, so one dump can show both the start and the stop of a
        // share that lasted only a moment.
        return chat_has(d, "Screen share started (1080p 30fps)") &&
               chat_has(d, "Screen share stopped") &&
               TavruneClient::find_widget(d, "Share screen").has_value();
    })) << carol.last_dump().dump(1);
    carol.screenshot("refused");

    // Bob stops watching; watches again; alice stops and his viewer closes.
    ASSERT_TRUE(bob.click_label("Stop watching"));
    // Bob's place has to be free again before the next watch, because the stream allows one
    // viewer.
    EXPECT_TRUE(bob.wait_until([&](const Json& d) {
        return !window_matching(d, real_size) && chat_has(d, "Stopped watching alice.");
    })) << bob.last_dump().dump(1);
    watch(bob, "alice");
    ASSERT_TRUE(bob.wait_until([&](const Json& d) {
        // Here it only matters that a viewer is open when alice stops, so the first size will do
        // too.
        return window_matching(d, std::regex(R"(alice's screen \(\d+x\d+\))")).has_value();
    })) << bob.last_dump().dump(1);
    ASSERT_TRUE(alice.click_label("Stop sharing"));
    EXPECT_TRUE(alice.wait_until([](const Json& d) {
        return chat_has(d, "Screen share stopped") &&
               TavruneClient::find_widget(d, "Share screen").has_value();
    })) << alice.last_dump().dump(1);
    EXPECT_TRUE(bob.wait_until([](const Json& d) {
        // Bob clicks nothing here: his viewer has to close because alice stopped.
        return !window_matching(d, std::regex(R"(alice's screen \(\d+x\d+\))")) &&
               chat_has(d, "alice stopped sharing their screen");
    })) << bob.last_dump().dump(1);
    bob.screenshot("stopped");
}

// Bob's viewer cannot start the threads of its scaler: his UI thread scales the whole picture.
TEST(ShareE2E, AViewerWithoutScalerThreadsStillShowsTheShare) {
    e2e::Dovrel relay;
    ui::testing::XServer xa, xb;
    TavruneClient alice(
        xa, e2e::ClientOptions().with_settings(e2e::basic_settings("alice", relay.address())));
    // Only bob's process gets the variable, so alice shares with her threads as usual.
    TavruneClient bob(xb, e2e::ClientOptions()
                              .with_settings(e2e::basic_settings("bob", relay.address()))
                              .with_variable("TAVRUNE_FAIL_WORKER_START", "scaler"));
    ASSERT_TRUE(alice.connect("alice"));
    ASSERT_TRUE(bob.connect("bob"));
    paint_root(alice, ROOT_COLOUR);
    start_share(alice);
    ASSERT_TRUE(bob.wait_until([](const Json& d) {
        const auto row = user_row(d, "alice");
        return row && (*row)["sidebar_row"].value("badge", "") == "LIVE";
    })) << bob.last_dump().dump(1);

    watch(bob, "alice");
    const std::regex real_size(R"(alice's screen \((?!1280x720\))\d+x\d+\))");
    const auto retitled =
        bob.wait_until([&](const Json& d) { return window_matching(d, real_size).has_value(); });
    ASSERT_TRUE(retitled) << bob.last_dump().dump(1) << bob.log_text();
    EXPECT_TRUE(frame_shows(bob, *window_matching(*retitled, real_size), ROOT_COLOUR));
    bob.screenshot("watching");
    // The picture alone would look the same with working threads; this log line proves that the
    // fallback was taken. Its text is fixed, so the scaler has to want 4 threads on the machine
    // that runs the test.
    EXPECT_TRUE(
        bob.wait_for_log("cannot start the scaler thread: refused by "
                         "TAVRUNE_FAIL_WORKER_START; scaling on 1 of 4 threads"))
        << bob.log_text();
}

}  // namespace
