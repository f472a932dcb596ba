// Sharing and watching through the App's handlers, with the session screen shown, real viewer
// windows and an injected clock and timer.

#include <gtest/gtest.h>

#include <FL/Fl.H>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "app_fixture.hpp"
#include "desktop/loop.hpp"
#include "desktop/main_window.hpp"
#include "desktop/share_dialog.hpp"
#include "desktop/share_events.hpp"
#include "i18n/i18n.hpp"
#include "test_support/log_capture.hpp"
#include "ui/testing/pixels.hpp"
#include "ui/testing/pump.hpp"
#include "ui/widgets/palette.hpp"

namespace desktop {
namespace {

namespace palette = ui::widgets::palette;
using namespace std::chrono_literals;
using client::NetCommand;
using client::NetEvent;
using client::ScreenEvent;
using testing::as;
using ui::testing::pump_until_idle;

// Each test puts events or UI messages straight into the App's handlers and then reads the result
// in three places: the App's widgets and viewer map, the chat rows, and the commands recorded by
// the test doubles. The fixture builds a connected session with three users and replaces time with
// a clock and a timer list that the tests advance by hand. Recorded commands and posted messages
// are handed over once, so a test reads them right after the step it checks. The table tests run
// several cases in one session and clear up between them, because viewers, chat rows and flags
// carry over.
constexpr std::uint64_t OWN_ID = 1;
constexpr std::uint64_t ALICE = 7;
constexpr std::uint64_t CAROL = 8;

// Walks FLTK's list of shown windows and returns the first whose title matches exactly. A hidden
// window is not in that list, so nullptr also means "exists but is not shown". The null check
// comes first because comparing a std::string with a null pointer is undefined.
Fl_Window* shown_window(const std::string& title) {
    for (Fl_Window* window = Fl::first_window(); window; window = Fl::next_window(window)) {
        if (window->label() != nullptr && title == window->label()) {
            return window;
        }
    }
    return nullptr;
}

// Owns the fake time and the unexpired timers that the App's callbacks reach through `this`. Tests
// must not run the App's timers by waiting: nothing expires until a test calls the bodies in
// armed_.
class ShareEventsX11Test : public testing::AppTest {
  protected:
    void SetUp() override {
        AppTest::SetUp();
        i18n::init("en");
        // With an empty wake function, posted messages simply wait in the queue until a test takes
        // them and passes them to handle_ui_message.
        set_ui_message_wake({});
        app_->video_clock = [this] { return now_; };
        // The delay is dropped and only the body is kept, so a test decides when a timer expires
        // and can count how many are pending.
        app_->one_shot_timer = [this](double, std::function<void()> body) {
            armed_.push_back(std::move(body));
        };
        build_main_ui(*app_, OWN_ID, {{OWN_ID, "me"}, {ALICE, "alice"}, {CAROL, "carol"}},
                      "Test server", "hello");
        // Connecting may itself produce messages and commands. The pump and the drain after it
        // leave the queues empty, so that counts such as "exactly one command" in a test cover
        // only that test's own steps.
        handle_net_event(*app_, NetEvent::Connected{});
        pump_until_idle();
        drain();
    }
    void TearDown() override {
        // Must come first, while the windows are still on screen to be captured.
        ui::testing::screenshot_if_failed();
        close_all_viewers(*app_);
        // Hiding takes the dialog out of FLTK's list, so each round finds the next one and the
        // loop ends when none is left. A test may finish with the dialog open.
        while (Fl_Window* dialog = shown_window("Share screen")) {
            dialog->hide();
        }
        app_->tray.reset();
        app_->sidebar.reset();
        app_->chat.reset();
        app_->main_window.reset();
        pump_until_idle();
        take_ui_messages();
        // The language is set for the whole process, and one test leaves it at Portuguese, so
        // English is restored for whatever runs next.
        i18n::init("en");
        AppTest::TearDown();
    }

    // Reading a queue empties it, so the results are thrown away here on purpose.
    void drain() {
        doubles_.net_commands();
        doubles_.voice_commands();
        doubles_.screen_commands();
        take_ui_messages();
    }
    std::vector<std::string> chat_lines() const {
        std::vector<std::string> lines;
        for (const auto& row : app_->chat->view->rows()) {
            lines.push_back(row.info->text);
        }
        return lines;
    }
    // Compares whole lines and returns a count, so a test can tell a line shown once from one
    // shown twice.
    std::size_t chat_count(const std::string& line) const {
        const auto lines = chat_lines();
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }
    void watch(std::uint64_t id) { handle_ui_message(*app_, UiMessage::WatchStream{id}); }

    // A frame of `bytes` encoded bytes, decoded 2 ms before the current time.
    void frame(std::uint64_t sharer, std::uint32_t width, std::uint32_t height,
               std::size_t bytes = 10240, std::uint32_t seq = 1) {
        client::ViewerFrame f;
        f.peer = sharer;
        f.seq = seq;
        f.width = width;
        f.height = height;
        f.encoded_bytes = bytes;
        // Four bytes of 0xff per pixel make an opaque white picture, which the screen colour check
        // relies on. The width is widened first so that the product is not computed in 32 bits.
        f.rgba.assign(std::size_t{width} * height * 4, 0xff);
        f.received_at = now_ - 6ms;
        f.decoded_at = now_ - 2ms;
        // These three values come out in the statistics text as "buf 40/50ms jit 3ms".
        f.depth_ms = 40.0F;
        f.target_ms = 50.0F;
        f.jitter_ms = 3.0F;
        handle_video_event(*app_, ScreenEvent::Frame{std::move(f)});
    }
    // at() throws when the sharer has no viewer, so a missing viewer fails the test instead of
    // adding an empty entry to the map.
    const ViewerWindow& viewer(std::uint64_t id) const { return app_->viewers.at(id); }
    std::string stats(std::uint64_t id) const { return viewer(id).stats_label->label(); }
    std::string title(std::uint64_t id) const { return viewer(id).window->label(); }

    // Starts well past the clock's epoch, so the few milliseconds that frame() subtracts never
    // give a time before it.
    client::SteadyInstant now_ = client::SteadyInstant{} + 1000s;
    std::vector<std::function<void()>> armed_;
};

TEST_F(ShareEventsX11Test, WatchingOpensOneViewerPerSharerAndStoppingClosesIt) {
    watch(ALICE);
    // A repeated request for the same sharer must change nothing: the checks below still expect
    // one viewer, one Subscribe and one chat line.
    watch(ALICE);
    ASSERT_EQ(app_->viewers.size(), 1U);
    // No frame has arrived yet, so 1280x720 is the size a viewer assumes on opening.
    EXPECT_EQ(title(ALICE), "alice's screen (1280x720)");
    EXPECT_NE(viewer(ALICE).window->visible(), 0);
    auto sent = doubles_.net_commands();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(as<NetCommand::Subscribe>(sent[0])->sharer, ALICE);
    EXPECT_EQ(chat_count("Watching alice's screen..."), 1U);

    handle_ui_message(*app_, UiMessage::StopWatching{ALICE});
    EXPECT_TRUE(app_->viewers.empty());
    EXPECT_EQ(shown_window("alice's screen (1280x720)"), nullptr);
    sent = doubles_.net_commands();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(as<NetCommand::Unsubscribe>(sent[0])->sharer, ALICE);
    EXPECT_EQ(chat_count("Stopped watching alice."), 1U);
}

TEST_F(ShareEventsX11Test, ViewersCloseWhenTheirShareEnds) {
    struct Case {
        const char* name;
        std::function<void(App&)> end;
        std::size_t left;  // viewers left of alice's and carol's
        std::string line;  // a chat line that appears
    };
    // The first three cases end only alice's share and must leave carol's viewer open. The last
    // one ends the session, so both go, and its empty line skips the chat check.
    const std::vector<Case> cases = {
        {"alice stops sharing",
         [](App& app) { handle_video_event(app, ScreenEvent::PeerShareStopped{ALICE}); }, 1,
         "alice stopped sharing their screen"},
        {"alice leaves",
         [](App& app) {
             handle_net_event(app, NetEvent::UserLeft{"alice", ALICE});
         },
         1, "alice left"},
        {"watching alice is refused",
         [](App& app) {
             handle_net_event(
                 app, NetEvent::SubscribeDenied{ALICE, protocol::DenyReason::ViewerLimitReached});
         },
         1, "Can't watch alice: this stream is at its viewer limit"},
        {"the session ends", [](App& app) { reset_session_ui(app); }, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case in which alice leaves takes her out of the user list, so she joins again before
        // the next case needs her name.
        if (app_->users.count(ALICE) == 0) {
            handle_net_event(*app_, NetEvent::UserJoined{"alice", ALICE});
        }
        watch(ALICE);
        watch(CAROL);
        ASSERT_EQ(app_->viewers.size(), 2U);
        c.end(*app_);
        EXPECT_EQ(app_->viewers.size(), c.left);
        EXPECT_EQ(app_->viewers.count(ALICE), 0U);
        EXPECT_EQ(shown_window("alice's screen (1280x720)"), nullptr);
        if (!c.line.empty()) {
            EXPECT_EQ(chat_count(c.line), 1U) << c.line;
        }
        // Closes carol's remaining viewer, so the next case starts with none.
        close_all_viewers(*app_);
    }
}

TEST_F(ShareEventsX11Test, FramesReachTheViewerWithTitleAndStatistics) {
    test_support::LogCapture viewer_log({"tavrune::ui::viewer"}, spdlog::level::info);
    watch(ALICE);

    // A first frame within a second of opening: no size change, the stats at once, fps 0.
    now_ += 100ms;
    frame(ALICE, 1280, 720);
    EXPECT_TRUE(viewer_log.lines().empty());
    EXPECT_EQ(title(ALICE), "alice's screen (1280x720)");
    EXPECT_EQ(stats(ALICE), "720p 0fps 0KB/s 0.0MB | buf 40/50ms jit 3ms");

    // The picture size changes: one line, a new title; the stats wait for the next window.
    now_ += 100ms;
    frame(ALICE, 1920, 1080);
    EXPECT_EQ(
        viewer_log.lines(),
        (std::vector<std::string>{"info Viewer stream resolution changed: 1280x720 → 1920x1080"}));
    // The title follows the picture size at once, while the statistics keep saying 720p until a
    // new counting window writes them.
    EXPECT_EQ(title(ALICE), "alice's screen (1920x1080)");
    EXPECT_EQ(stats(ALICE), "720p 0fps 0KB/s 0.0MB | buf 40/50ms jit 3ms");
    frame(ALICE, 1920, 1080);
    EXPECT_EQ(viewer_log.lines().size(), 1U) << "the same size again logs nothing";

    now_ += 1s;  // closes the first counting window with 4 frames in it
    frame(ALICE, 1920, 1080);
    now_ += 10ms;
    frame(ALICE, 1920, 1080);
    // The frame at 1.2 s after opening closes the window without touching the text, and the one 10
    // ms later writes it. The expected rate fits a mean over ten size slots, unfilled ones
    // counting as zero: 5 frames of 10 KB give 50 / 10 = 5 KB, times 4 fps is 20KB/s. The total of
    // 51200 bytes is about 0.05 MB in units of 1024 x 1024, shown as 0.0.
    EXPECT_EQ(stats(ALICE), "1080p 4fps 20KB/s 0.0MB | buf 40/50ms jit 3ms");
    EXPECT_EQ(viewer(ALICE).frames_received, 5U);
    EXPECT_EQ(viewer(ALICE).bytes_received, 5U * 10240U);
    EXPECT_EQ(viewer(ALICE).buffer->width(), 1920U);

    // The picture itself is on screen.
    pump_until_idle();
    const ViewerWindow& shown = viewer(ALICE);
    // The colour is in FLTK's form, with red, green and blue in the top three bytes, so white is
    // 0xffffff00.
    EXPECT_EQ(ui::testing::screen_colour(shown.window->x() + shown.frame_area->w() / 2,
                                         shown.window->y() + shown.frame_area->h() / 2),
              0xffffff00U);
    ui::testing::save_png(ui::testing::read_window(*shown.window), ui::testing::artifact_name());
}

TEST_F(ShareEventsX11Test, TheFramesPixelsAreMovedIntoTheViewer) {
    watch(ALICE);
    client::ViewerFrame f;
    f.peer = ALICE;
    f.width = 64;
    f.height = 32;
    f.rgba.assign(64 * 32 * 4, 0x10);
    // Taken before the move. A moved vector keeps its allocation, so finding the same address in
    // the viewer's buffer proves that no step on the way copied the pixels.
    const std::uint8_t* data = f.rgba.data();
    f.received_at = f.decoded_at = now_;
    handle_video_event(*app_, ScreenEvent::Frame{std::move(f)});
    EXPECT_EQ(viewer(ALICE).buffer->pixels().data(), data);
}

TEST_F(ShareEventsX11Test, CountingWindowsAndRecentSizesGiveTheRate) {
    struct Case {
        const char* name;
        std::chrono::milliseconds first_after;  // from the viewer's opening
        int frames_in_first_window;             // the last one at 1 s after the first
        std::string first_text;                 // the stats after the first frame
        std::string text;                       // after the frame that opens the next window
    };
    // In the first case the ten latest sizes are all 10 KB, so 10 KB times 30 fps is 300KB/s, and
    // 31 frames come to 0.3 MB. In the second, the first frame arrives 1.5 s after opening and
    // closes the window before any text was written, hence "--". The next frame then shows 1 fps,
    // with two sizes over ten slots: 20 / 10 x 1 = 2KB/s.
    const std::vector<Case> cases = {
        {"30 frames of 10240 bytes", 0ms, 30, "720p 0fps 0KB/s 0.0MB | buf 40/50ms jit 3ms",
         "720p 30fps 300KB/s 0.3MB | buf 40/50ms jit 3ms"},
        {"a first frame after a second closes the window at once", 1500ms, 1, "--",
         "720p 1fps 2KB/s 0.0MB | buf 40/50ms jit 3ms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh viewer restarts the counters and the counting window, which would otherwise run
        // on from the previous case.
        close_all_viewers(*app_);
        watch(ALICE);
        now_ += c.first_after;
        for (int i = 0; i < c.frames_in_first_window; ++i) {
            // All frames but the last share one instant, and the last lands a full second later to
            // close the window. A case with a single frame skips the jump, since first_after has
            // already passed the second.
            if (i == c.frames_in_first_window - 1 && c.frames_in_first_window > 1) {
                now_ += 1s;
            }
            frame(ALICE, 1280, 720);
            if (i == 0) {
                EXPECT_EQ(stats(ALICE), c.first_text);
            }
        }
        now_ += 10ms;
        frame(ALICE, 1280, 720);
        EXPECT_EQ(stats(ALICE), c.text);
    }
}

TEST_F(ShareEventsX11Test, TheOwnShareTurnsTheButtonRedAndTicksTheStatistics) {
    Sidebar& sidebar = *app_->sidebar;
    // The test fills in the shared statistics itself, before the event that makes the sidebar
    // start showing them.
    app_->stream_stats.sharing->store(true);
    app_->stream_stats.quality->set(video::Quality::Q1080p30);
    app_->stream_stats.last_frame_bytes->store(20480);
    app_->stream_stats.encode_us->store(3000);
    app_->stream_stats.viewers->store(1);
    handle_video_event(*app_, ScreenEvent::ShareStarted{video::Quality::Q1080p30});
    EXPECT_TRUE(sidebar.own_sharing);
    EXPECT_STREQ(sidebar.share_button()->label(), "Stop sharing");
    EXPECT_EQ(sidebar.share_button()->color(), palette::DANGER_RED);
    EXPECT_EQ(sidebar.share_button()->labelcolor(), palette::WHITE);
    EXPECT_EQ(chat_count("Screen share started (1080p 30fps)"), 1U);
    ASSERT_EQ(armed_.size(), 1U);

    // Starting a share only arms the timer; the line stays hidden until the first tick.
    EXPECT_FALSE(sidebar.stats_line()->visible());
    // Runs one round of timers and then delivers the messages they posted. The list is moved out
    // first because handling a tick arms the next timer, and adding to the vector being looped
    // over would invalidate the loop. clear() gives the moved-from vector a known state.
    auto expire = [this] {
        std::vector<std::function<void()>> due = std::move(armed_);
        armed_.clear();
        for (auto& body : due) {
            body();
        }
        for (UiMessage& message : take_ui_messages()) {
            handle_ui_message(*app_, std::move(message));
        }
    };
    expire();
    EXPECT_TRUE(sidebar.stats_line()->visible());
    const std::string line = sidebar.stats_line()->label();
    EXPECT_NE(line.find("1080p 30fps"), std::string::npos) << line;
    // The tick has armed exactly one successor, so the statistics keep updating without timers
    // piling up.
    EXPECT_EQ(armed_.size(), 1U);
    pump_until_idle();
    ui::testing::save_png(ui::testing::read_window(*app_->main_window),
                          ui::testing::artifact_name("sharing"));

    app_->stream_stats.sharing->store(false);
    handle_video_event(*app_, ScreenEvent::ShareStopped{});
    EXPECT_FALSE(sidebar.own_sharing);
    EXPECT_STREQ(sidebar.share_button()->label(), "Share screen");
    EXPECT_EQ(sidebar.share_button()->color(), palette::BUTTON);
    EXPECT_EQ(sidebar.share_button()->labelcolor(), palette::TEXT);
    EXPECT_FALSE(sidebar.stats_line()->visible());
    EXPECT_EQ(chat_count("Screen share stopped"), 1U);
    // The timer armed before the stop is still pending here. When it expires it must neither show
    // the line again nor arm another.
    expire();
    EXPECT_TRUE(armed_.empty());
    EXPECT_FALSE(sidebar.stats_line()->visible()) << "no tick after the stop";
}

TEST_F(ShareEventsX11Test, ErrorsAndRefusalsShowInTheBanner) {
    struct Case {
        const char* name;
        bool sharing;
        std::function<void(App&)> event;
        std::string banner;
        bool stops_share;
    };
    const std::vector<Case> cases = {
        {"a screen thread error", false,
         [](App& app) { handle_video_event(app, ScreenEvent::Error{"capture failed"}); },
         "Screen share: capture failed", false},
        {"a refused share while sharing", true,
         [](App& app) {
             handle_net_event(app, NetEvent::ShareDenied{protocol::DenyReason::ShareLimitReached});
         },
         "Screen share denied: the server's screen share limit is reached", true},
        {"a refused share after it stopped", false,
         [](App& app) {
             handle_net_event(app, NetEvent::ShareDenied{protocol::DenyReason::InvalidDimensions});
         },
         "Screen share denied: the share dimensions were rejected", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // This flag decides whether a refusal also sends StopShare: the second and third cases
        // send the same kind of event and differ in the outcome because of it.
        app_->stream_stats.sharing->store(c.sharing);
        c.event(*app_);
        ASSERT_NE(app_->error_banner, nullptr);
        EXPECT_EQ(std::string(app_->error_banner->label()), c.banner);
        // Also empties the queue, so one case's StopShare is not counted in the next.
        const auto sent = doubles_.screen_commands();
        EXPECT_EQ(sent.size(), c.stops_share ? 1U : 0U);
        if (c.stops_share && !sent.empty()) {
            EXPECT_NE(as<client::ScreenCommand::StopShare>(sent[0]), nullptr);
        }
    }
}

TEST_F(ShareEventsX11Test, PeerSharesAreAnnouncedInTheChat) {
    handle_video_event(*app_, ScreenEvent::PeerShareStarted{ALICE, 1920, 1080});
    EXPECT_EQ(chat_count("alice started sharing their screen"), 1U);
    handle_video_event(*app_, ScreenEvent::PeerShareStopped{ALICE});
    EXPECT_EQ(chat_count("alice stopped sharing their screen"), 1U);
    // An announcement alone opens no viewer; that takes a WatchStream message.
    EXPECT_TRUE(app_->viewers.empty());
}

TEST_F(ShareEventsX11Test, ShareLinesNameASharerWhoLeftAndNeverTheOwnUser) {
    // The server tells the sharer too; a refused share's withdrawal comes back as a stop.
    handle_video_event(*app_, ScreenEvent::PeerShareStarted{OWN_ID, 1920, 1080});
    handle_video_event(*app_, ScreenEvent::PeerShareStopped{OWN_ID});
    EXPECT_EQ(chat_count("me started sharing their screen"), 0U);
    EXPECT_EQ(chat_count("me stopped sharing their screen"), 0U);

    // A sharer who leaves: the network reports the stop and the departure before the screen
    // thread's word of the stop arrives.
    handle_net_event(*app_, NetEvent::PeerShareStopped{ALICE});
    // Alice is out of the user list when the last stop arrives, yet the line must carry her name
    // and not the fallback "User7". Two stops are reported for one share, and the count of 1
    // checks that only one line appears.
    handle_net_event(*app_, NetEvent::UserLeft{"alice", ALICE});
    handle_video_event(*app_, ScreenEvent::PeerShareStopped{ALICE});
    EXPECT_EQ(chat_count("alice stopped sharing their screen"), 1U);
    EXPECT_EQ(chat_count("User" + std::to_string(ALICE) + " stopped sharing their screen"), 0U);
}

TEST_F(ShareEventsX11Test, ShareScreenOpensTheDialogOverTheMainWindowUnlessSharing) {
    handle_ui_message(*app_, UiMessage::ToggleScreenShare{});
    Fl_Window* dialog = shown_window("Share screen");
    ASSERT_NE(dialog, nullptr) << "the test display lists its monitor";
    const Fl_Window& main = *app_->main_window;
    // The dialog is centred on the main window: a main window at x = 100 that is 200 pixels wider
    // than the dialog puts it at x = 200.
    EXPECT_EQ(dialog->x(), main.x() + (main.w() - SHARE_DIALOG_WIDTH) / 2);
    EXPECT_EQ(dialog->y(), main.y() + (main.h() - SHARE_DIALOG_HEIGHT) / 2);
    EXPECT_TRUE(doubles_.screen_commands().empty());
    // Without this, the later check that no dialog is shown while sharing would find this one.
    dialog->hide();
    pump_until_idle();

    app_->stream_stats.sharing->store(true);
    handle_hotkey_action(*app_, client::config::KeybindAction::ToggleScreenShare);
    EXPECT_EQ(shown_window("Share screen"), nullptr);
    const auto sent = doubles_.screen_commands();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_NE(as<client::ScreenCommand::StopShare>(sent[0]), nullptr);

    // The double only records StopShare and nothing clears the flag in response, so the test does
    // it before toggling again.
    app_->stream_stats.sharing->store(false);
    handle_hotkey_action(*app_, client::config::KeybindAction::ToggleScreenShare);
    EXPECT_NE(shown_window("Share screen"), nullptr) << "the hotkey opens it as well";
}

TEST_F(ShareEventsX11Test, ShareTextsFollowTheLanguage) {
    struct Case {
        const char* locale;
        std::string title;
        std::string mute;
        std::string stop;
        std::string started;
        std::string watching;
    };
    const std::vector<Case> cases = {
        {"es-AR", "Pantalla de alice (1280x720)", "Silenciar", "Dejar de mirar",
         "Empezó la transmisión de pantalla (1080p 30fps)", "Mirando la pantalla de alice..."},
        {"pt-BR", "Tela de alice (1280x720)", "Silenciar", "Parar de assistir",
         "Compartilhamento de tela iniciado (1080p 30fps)", "Assistindo à tela de alice..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        // The language is set before the viewer opens, so that its title and buttons are created
        // in it.
        i18n::init(c.locale);
        watch(ALICE);
        EXPECT_EQ(title(ALICE), c.title);
        EXPECT_EQ(std::string(viewer(ALICE).mute->label()), c.mute);
        EXPECT_EQ(std::string(viewer(ALICE).stop->label()), c.stop);
        EXPECT_EQ(chat_count(c.watching), 1U);
        handle_video_event(*app_, ScreenEvent::ShareStarted{video::Quality::Q1080p30});
        EXPECT_EQ(chat_count(c.started), 1U);
        pump_until_idle();
        ui::testing::save_png(ui::testing::read_window(*viewer(ALICE).window),
                              ui::testing::artifact_name(c.locale));
        close_all_viewers(*app_);
        app_->stream_stats.sharing->store(false);
        // The pending tick is dropped without being run, so the running flag is cleared by hand to
        // let the next language start with no timer under way.
        armed_.clear();
        app_->stats_timer_running->store(false);
    }
}

}  // namespace
}  // namespace desktop
