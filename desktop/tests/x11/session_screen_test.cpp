/*
 * Drives the session screen with the events the network worker and the interface would send, and
 * reads the result back from the widgets. The fixture holds the far ends of the worker channels,
 * so no worker runs and the tests call the event handlers directly. Each test starts with
 * welcome(), which builds the window and connects; events then change the app's state and the
 * sidebar together. The tests cover the user list, the reset after a disconnect, and closing the
 * window without a docked tray icon.
 */
#include <gtest/gtest.h>

#include <FL/Fl.H>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop/app.hpp"
#include "desktop/loop.hpp"
#include "desktop/main_window.hpp"
#include "desktop/session_screen.hpp"
#include "i18n/i18n.hpp"
#include "sidebar/user_row.hpp"
#include "ui/testing/pixels.hpp"
#include "ui/testing/pump.hpp"
#include "ui/widgets/palette.hpp"

namespace desktop {
namespace {

namespace palette = ui::widgets::palette;

std::vector<std::string> row_names(const Sidebar& sidebar) {
    std::vector<std::string> names;
    for (const UserRow& row : sidebar.rows()) {
        names.push_back(row.name->label());
    }
    return names;
}

// The App with its workers' ends held here; settings go to a private folder.
class SessionScreenTest : public ::testing::Test {
  protected:
    SessionScreenTest() : channels_(client::make_worker_channels()), app_(channels_) {}
    void SetUp() override {
        // The process id in the name keeps test programs running at the same time out of each
        // other's settings.
        home_ = std::filesystem::temp_directory_path() /
                ("session-screen-" + std::to_string(::getpid()));
        std::filesystem::create_directories(home_);
        setenv("XDG_CONFIG_HOME", home_.c_str(), 1);
        i18n::init("en");
        set_ui_message_wake({});
        take_ui_messages();
    }
    void TearDown() override {
        // Must come first, while the windows it captures still exist.
        ui::testing::screenshot_if_failed();
        app_.tray.reset();
        app_.sidebar.reset();
        app_.main_window.reset();
        ui::testing::pump_until_idle();
        take_ui_messages();
        std::filesystem::remove_all(home_);
    }
    void drain_voice() {
        while (channels_.voice_rx.try_recv()) {
        }
    }
    void welcome() {
        // Set before the screen is built, so that carol's row already starts out muted and at half
        // volume: 0.5 reads as "(50%)".
        app_.settings.peer_settings["carol"] = {0.5F, true};
        build_main_ui(app_, 2, {{1, "bob"}, {2, "alice"}, {3, "carol"}}, "Test server", "hello");
        handle_net_event(app_, client::NetEvent::Connected{});
        drain_voice();
        ui::testing::pump_until_idle();
    }

    std::filesystem::path home_;
    // Declared before app_, which is constructed from it; members are built in this order and
    // destroyed in reverse.
    client::WorkerChannels channels_;
    App app_;
};

TEST_F(SessionScreenTest, WelcomeBuildsTheListAndEventsKeepItCurrent) {
    welcome();
    ASSERT_NE(app_.sidebar, nullptr);
    // Rows are sorted by name, not by id: alice has id 2 and still precedes bob with id 1.
    EXPECT_EQ(row_names(*app_.sidebar), (std::vector<std::string>{"alice", "bob", "carol (50%)"}));
    EXPECT_EQ(app_.sidebar->rows()[2].row->color(), palette::MUTED_ROW);

    handle_net_event(app_, client::NetEvent::UserJoined{"aaron", 4});
    handle_net_event(app_, client::NetEvent::PeerSpeaking{1, true});
    EXPECT_EQ(row_names(*app_.sidebar),
              (std::vector<std::string>{"aaron", "alice", "bob", "carol (50%)"}));
    // aaron sorts to the top and moves bob from index 1 to index 2, where his speaking marker is
    // now expected.
    EXPECT_STREQ(app_.sidebar->rows()[2].marker->label(), "●");

    // The volume set in the popup shows at once.
    handle_ui_message(app_, UiMessage{UiMessage::SetUserVolume{1.5F, 1, "bob"}});
    EXPECT_STREQ(app_.sidebar->rows()[2].name->label(), "bob (150%)");
    // The message carries both id and name, and the volume is stored under the name.
    EXPECT_EQ(app_.settings.peer_settings.at("bob").volume, 1.5F);

    handle_net_event(app_, client::NetEvent::UserLeft{"aaron", 4});
    EXPECT_STREQ(app_.sidebar->header()->label(), "Users: 3");

    client::NetworkStats stats;
    stats.rtt_ms = 20.0;
    handle_net_event(app_, client::NetEvent::Stats{stats});
    EXPECT_STREQ(app_.sidebar->status_label()->label(), "● Connected");
    EXPECT_EQ(app_.sidebar->status_label()->labelcolor(), palette::SPEAKING_GREEN);
    ui::testing::pump_until_idle();
    ui::testing::screenshot_if_failed(true);
}

TEST_F(SessionScreenTest, DisconnectResetsTheSidebar) {
    welcome();
    app_.sidebar->own_sharing = true;
    handle_net_event(app_, client::NetEvent::Disconnected{"Server went away"});
    EXPECT_TRUE(app_.sidebar->rows().empty());
    EXPECT_STREQ(app_.sidebar->header()->label(), "Users: 0");
    EXPECT_STREQ(app_.sidebar->status_label()->label(), "● Disconnected");
    EXPECT_EQ(app_.sidebar->status_label()->labelcolor(), palette::DANGER_RED);
    EXPECT_STREQ(app_.sidebar->latency_label()->label(), "Audio: -- | Net: -- | ↑-- ↓-- Mb");
    // Set by hand above, as no screen worker runs here; the disconnect must clear it.
    EXPECT_FALSE(app_.sidebar->own_sharing);
    EXPECT_FALSE(app_.own_id.has_value());
}

TEST_F(SessionScreenTest, CloseRequestWithoutADockedIconQuits) {
    welcome();
    // The shared test server runs no tray host: the icon stays undocked.
    EXPECT_FALSE(tray_docked(app_));
    handle_ui_message(app_, UiMessage{UiMessage::MainWindowClosed{}});
    EXPECT_FALSE(app_.hidden_to_tray);
    // first_window() returns null once no window is shown, so the main window was really closed
    // and not merely marked.
    EXPECT_EQ(Fl::first_window(), nullptr);
}

}  // namespace
}  // namespace desktop
