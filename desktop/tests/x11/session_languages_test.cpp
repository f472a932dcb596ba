// The session screen in each language: the sidebar and the user popup show the translations,
// read back from the widget dump, and the longest of them fit their widgets.

#include <gtest/gtest.h>

#include <FL/Fl.H>

#include <algorithm>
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
#include "ui/dump.hpp"
#include "ui/testing/find.hpp"
#include "ui/testing/pixels.hpp"
#include "ui/testing/pump.hpp"

// Last: X11 defines names the project headers use.
#include <FL/fl_draw.H>

namespace desktop {
namespace {

constexpr std::uint64_t OWN_ID = 2;
constexpr std::uint64_t LIVE_ID = 7;

// The labels of every shown widget, as the widget dump gives them.
std::vector<std::string> dumped_labels() {
    std::vector<std::string> labels;
    const nlohmann::json dump = ui::dump_windows();
    for (const auto& window : dump["windows"]) {
        for (const auto& widget : window["widgets"]) {
            labels.push_back(widget["label"]);
        }
    }
    return labels;
}

// The width the label's longest line takes in the widget's font.
int text_width(const Fl_Widget& widget) {
    fl_font(widget.labelfont(), widget.labelsize());
    int w = 0;
    int h = 0;
    fl_measure(widget.label(), w, h, 0);
    return w;
}

class SessionLanguagesTest : public ::testing::TestWithParam<const char*> {
  protected:
    SessionLanguagesTest() : channels_(client::make_worker_channels()), app_(channels_) {}
    void SetUp() override {
        home_ = std::filesystem::temp_directory_path() /
                ("session-languages-" + std::to_string(::getpid()));
        std::filesystem::create_directories(home_);
        setenv("XDG_CONFIG_HOME", home_.c_str(), 1);
        i18n::init(GetParam());
        set_ui_message_wake({});
        take_ui_messages();
    }
    void TearDown() override {
        ui::testing::screenshot_if_failed();
        app_.tray.reset();
        app_.sidebar.reset();
        app_.main_window.reset();
        ui::testing::pump_until_idle();
        take_ui_messages();
        std::filesystem::remove_all(home_);
        i18n::init("en");
    }
    void drain_workers() {
        while (channels_.voice_rx.try_recv()) {
        }
        while (channels_.net_rx.try_recv()) {
        }
        while (channels_.screen_rx.try_recv()) {
        }
    }
    void handle(UiMessage::Payload payload) {
        handle_ui_message(app_, UiMessage{std::move(payload)});
        drain_workers();
    }

    // Every text of the sidebar and popup at its longest: muted, deafened, sharing with
    // degraded figures, and the popup of a live, locally muted user.
    void longest_state() {
        app_.settings.peer_settings["zoe"] = {0.5F, true};
        build_main_ui(app_, OWN_ID, {{1, "bob"}, {OWN_ID, "alice"}, {LIVE_ID, "zoe"}},
                      "Test server", "hello");
        drain_workers();
        handle_net_event(app_, client::NetEvent::Connected{});
        // Figures of an everyday session: the latency and stats lines clip by design, so
        // extreme figures may run past their end.
        client::NetworkStats stats;
        stats.rtt_ms = 23.0;
        stats.sent_kbps = 110.0;
        stats.received_kbps = 230.0;
        handle_net_event(app_, client::NetEvent::Stats{stats});
        handle_net_event(app_, client::NetEvent::PeerShareStarted{LIVE_ID, 1920, 1080});
        handle(UiMessage::ToggleMute{});
        handle(UiMessage::ToggleDeafen{});
        app_.sidebar->own_sharing = true;
        app_.sidebar->refresh_controls();
        app_.sidebar->set_stream_stats(StreamStatsView{"1080p 60fps", 42.4F, 3.25F, 12, 85, 2.5F});
        const int x = app_.main_window->x() + 300;
        const int y = app_.main_window->y() + 400;
        handle(UiMessage::OpenUserPopup{x, y, LIVE_ID, "zoe"});
        ui::testing::pump_until([&] { return app_.sidebar->popup()->visible() != 0; });
        ui::testing::pump_until_idle();
    }

    std::filesystem::path home_;
    client::WorkerChannels channels_;
    App app_;
};

TEST_P(SessionLanguagesTest, SidebarAndPopupShowTheTranslationsAndTheyFit) {
    longest_state();
    const std::string english_locale = "en";
    const bool english = GetParam() == english_locale;
    struct Text {
        std::string shown;
        std::string english;
    };
    auto text = [&](const char* key, const i18n::Args& args = {}) {
        const std::string shown = i18n::tr(key, args);
        i18n::init("en");
        const std::string in_english = i18n::tr(key, args);
        i18n::init(GetParam());
        return Text{shown, in_english};
    };
    const i18n::Args count{{"count", 3U}};
    const std::vector<Text> texts = {
        text("users-count", count), text("unmute"),     text("undeafen"),    text("stop-sharing"),
        text("settings"),           text("disconnect"), text("user-volume"), text("reset-audio"),
        text("watch-stream"),       text("live"),
    };
    const std::vector<std::string> labels = dumped_labels();
    for (const Text& t : texts) {
        SCOPED_TRACE(t.shown);
        // Portuguese says "Volume" too.
        const bool same_word = std::string(GetParam()) == "pt-BR" && t.english == "Volume";
        if (!english && !same_word) {
            EXPECT_NE(t.shown, t.english) << "not translated";
        }
        EXPECT_NE(std::find(labels.begin(), labels.end(), t.shown), labels.end());
    }
    // The status line is the status text behind a dot.
    const Text connected = text("status-connected");
    EXPECT_STREQ(app_.sidebar->status_label()->label(), ("● " + connected.shown).c_str());

    // Everything the sidebar and the popup show fits inside its widget.
    std::vector<const Fl_Widget*> widgets = {
        app_.sidebar->header(),
        app_.sidebar->status_label(),
        app_.sidebar->latency_label(),
        app_.sidebar->stats_line(),
        app_.sidebar->mute_button(),
        app_.sidebar->deafen_button(),
        app_.sidebar->share_button(),
        app_.sidebar->settings_button(),
        app_.sidebar->disconnect_button(),
    };
    for (const Text& t : texts) {
        for (const Fl_Widget* found : ui::testing::find_by_label(t.shown)) {
            widgets.push_back(found);
        }
    }
    for (const Fl_Widget* widget : widgets) {
        SCOPED_TRACE(widget->label() ? widget->label() : "");
        if (widget->parent() && dynamic_cast<const UserRowBox*>(widget->parent())) {
            // The live badge's text stands on its red with a pixel to spare on each side.
            EXPECT_LE(text_width(*widget), widget->w() - 2);
            continue;
        }
        EXPECT_LE(text_width(*widget), widget->w());
    }
    // The popup and the sidebar keep their sizes whatever the language.
    EXPECT_EQ(app_.sidebar->panel()->w(), SIDEBAR_WIDTH);
    EXPECT_EQ(app_.sidebar->popup()->w(), POPUP_WIDTH);
    EXPECT_EQ(app_.sidebar->popup()->h(), POPUP_HEIGHT_LIVE);

    ui::testing::save_png(ui::testing::read_window(*app_.main_window),
                          ui::testing::artifact_name());
}

TEST_P(SessionLanguagesTest, ResetShowsTheDisconnectedStatusTranslated) {
    longest_state();
    handle_net_event(app_, client::NetEvent::Disconnected{"gone"});
    drain_workers();
    ui::testing::pump_until_idle();
    EXPECT_STREQ(app_.sidebar->status_label()->label(),
                 ("● " + i18n::tr("status-disconnected")).c_str());
    EXPECT_STREQ(app_.sidebar->share_button()->label(), i18n::tr("share-screen").c_str());
    EXPECT_STREQ(app_.sidebar->header()->label(), i18n::tr("users-count", {{"count", 0U}}).c_str());
    for (const Fl_Widget* widget : {static_cast<const Fl_Widget*>(app_.sidebar->status_label()),
                                    static_cast<const Fl_Widget*>(app_.sidebar->latency_label())}) {
        EXPECT_LE(text_width(*widget), widget->w()) << widget->label();
    }
}

INSTANTIATE_TEST_SUITE_P(Locales, SessionLanguagesTest, ::testing::Values("en", "es-AR", "pt-BR"),
                         [](const auto& info) {
                             std::string name = info.param;
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name;
                         });

}  // namespace
}  // namespace desktop
