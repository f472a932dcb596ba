// The own share's events, the statistics timer and the frame timing logs, headless: no
// sidebar, chat or viewer exists, so only the state, the commands and the logs change.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "app_fixture.hpp"
#include "desktop/loop.hpp"
#include "desktop/share_dialog.hpp"
#include "desktop/share_events.hpp"
#include "test_support/log_capture.hpp"

namespace desktop {
namespace {

using namespace std::chrono_literals;
using client::ScreenEvent;
using testing::as;

// Timers armed by the App, expired when the test says so.
class ManualTimer {
  public:
    // The returned function holds a pointer to this object, so it may be called only while the
    // object lives and stays in place. The body is kept rather than run, and the requested delay
    // must be exactly one second.
    OneShotTimer timer() {
        return [this](double seconds, std::function<void()> body) {
            EXPECT_EQ(seconds, 1.0);
            armed_.push_back(std::move(body));
        };
    }
    // The list is moved out before the bodies run because a body may arm the timer again, and a
    // push into the vector being walked could invalidate the loop. Whatever is armed meanwhile
    // waits for the next call.
    void expire() {
        std::vector<std::function<void()>> due = std::move(armed_);
        // A moved-from vector holds unspecified contents, so it is emptied explicitly.
        armed_.clear();
        for (auto& body : due) {
            body();
        }
    }
    std::size_t armed() const { return armed_.size(); }

  private:
    std::vector<std::function<void()>> armed_;
};

// Taking the messages also removes them, so each call counts the ticks posted since the last one.
// Messages of other kinds are dropped on the way.
std::size_t ticks_posted() {
    std::size_t ticks = 0;
    for (const UiMessage& message : take_ui_messages()) {
        ticks += as<UiMessage::StreamStatsTick>(message) != nullptr ? 1 : 0;
    }
    return ticks;
}

class ShareEventsTest : public testing::AppTest {
  protected:
    void SetUp() override {
        // The base creates app_, so it has to run before the hooks are set.
        AppTest::SetUp();
        app_->one_shot_timer = timer_.timer();
        // The clock reads now_ at each call, so time stands still unless a test moves it and frame
        // ages come out exact.
        app_->video_clock = [this] { return now_; };
    }

    // The screen thread sets the flag before it reports the start or the stop.
    void share(bool on) {
        app_->stream_stats.sharing->store(on);
        if (on) {
            handle_video_event(*app_, ScreenEvent::ShareStarted{video::Quality::Q1080p30});
        } else {
            handle_video_event(*app_, ScreenEvent::ShareStopped{});
        }
    }

    ManualTimer timer_;
    // Well past the clock's epoch, so a test can subtract a frame's age without reaching negative
    // instants.
    client::SteadyInstant now_ = client::SteadyInstant{} + 1000s;
};

// The running flag keeps starts from arming a second timer. An expiry while sharing posts one tick
// and arms the next; a stop leaves the armed timer alone, and its expiry then posts nothing, arms
// nothing and clears the flag. So start, expire, stop, expire gives 1, 1, 1, 0 armed timers and 0,
// 1, 0, 0 ticks.
TEST_F(ShareEventsTest, OneStatisticsTimerAtATimeTicksWhileSharing) {
    struct Step {
        char action;  // 's' share starts, 'x' share stops, 'e' the armed timers expire
        std::size_t armed;
        bool running;
        std::size_t ticks;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"two starts arm one timer", {{'s', 1, true, 0}, {'s', 1, true, 0}, {'e', 1, true, 1}}},
        {"a stop ends the timer at its next expiry",
         {{'s', 1, true, 0}, {'e', 1, true, 1}, {'x', 1, true, 0}, {'e', 0, false, 0}}},
        {"a start before that expiry re-uses the armed timer",
         {{'s', 1, true, 0}, {'x', 1, true, 0}, {'s', 1, true, 0}, {'e', 1, true, 1}}},
        {"a start after the timer ended arms a new one",
         {{'s', 1, true, 0}, {'x', 1, true, 0}, {'e', 0, false, 0}, {'s', 1, true, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one App, and some end with a timer still armed. Stopping the share and
        // letting that timer expire ends it, and the queue is emptied so that old ticks are not
        // counted in the first step.
        share(false);
        timer_.expire();
        take_ui_messages();
        ASSERT_FALSE(app_->stats_timer_running->load());
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const Step& step = c.steps[i];
            if (step.action == 'e') {
                timer_.expire();
            } else {
                share(step.action == 's');
            }
            EXPECT_EQ(timer_.armed(), step.armed);
            EXPECT_EQ(app_->stats_timer_running->load(), step.running);
            EXPECT_EQ(ticks_posted(), step.ticks);
        }
    }
}

// The peer's name comes from the user table, here filled for id 7 only; id 99 falls back to
// "User99".
TEST_F(ShareEventsTest, ShareAndPeerEventsLogUnderTheAppTarget) {
    app_->users[7] = UserEntry{"bob"};
    test_support::LogCapture log({"tavrune::app"});
    struct Case {
        ScreenEvent event;
        std::string line;
    };
    std::vector<Case> cases;
    cases.push_back({ScreenEvent::ShareStarted{video::Quality::Q720p60},
                     "info 📺 Screen share started: 720p 60fps"});
    cases.push_back({ScreenEvent::ShareStopped{}, "info 📺 Screen share stopped"});
    cases.push_back(
        {ScreenEvent::PeerShareStarted{7, 1920, 1080}, "info 📺 bob started sharing (1920x1080)"});
    cases.push_back({ScreenEvent::PeerShareStopped{7}, "info 📺 bob stopped sharing"});
    // A sharer without a viewer and without a known name.
    cases.push_back({ScreenEvent::PeerShareStopped{99}, "info 📺 User99 stopped sharing"});
    // Not const, because the event is moved out of the row.
    for (Case& c : cases) {
        handle_video_event(*app_, std::move(c.event));
        EXPECT_TRUE(log.contains(c.line)) << c.line;
    }
    // These events report what has already happened, so handling them must not send a command back
    // to a worker.
    EXPECT_TRUE(doubles_.screen_commands().empty());
    EXPECT_TRUE(doubles_.net_commands().empty());
}

// The limit is exclusive: 25.0 ms gives only the debug line, 25.1 ms adds the warning. Decoding
// ends 4 ms after receipt, so the rest is 25.1 - 4.0 = 21.1 ms. The size is 10240 / 1024 = 10 KB,
// and the buffer figures are rounded, 40.4 to 40, 49.6 to 50 and 2.9 to 3.
TEST_F(ShareEventsTest, FrameTimesAreLoggedAndASlowFrameWarnedAbove25ms) {
    struct Case {
        std::chrono::microseconds total;
        bool keyframe;
        std::string debug_line;
        bool slow;
    };
    const std::vector<Case> cases = {
        {25000us, true,
         "debug 📊 [seq=41 K 10KB] net→decode: 4.0ms | decode→app: 21.0ms | total: 25.0ms | "
         "buf: 40/50ms jit: 3ms",
         false},
        {25100us, false,
         "debug 📊 [seq=41 P 10KB] net→decode: 4.0ms | decode→app: 21.1ms | total: 25.1ms | "
         "buf: 40/50ms jit: 3ms",
         true},
    };
    for (const Case& c : cases) {
        // A new capture for each row, so the line counts below start from zero.
        test_support::LogCapture log({"tavrune::app", "tavrune::ui::viewer"});
        client::ViewerFrame frame;
        frame.peer = 5;  // nobody watches: the frame is dropped after the logs
        frame.seq = 41;
        frame.keyframe = c.keyframe;
        frame.encoded_bytes = 10240;
        frame.width = 1920;
        frame.height = 1080;
        // Four bytes per pixel; the std::size_t makes the whole product use that type.
        frame.rgba.assign(std::size_t{1920} * 1080 * 4, 0x40);
        frame.received_at = now_ - c.total;
        frame.decoded_at = frame.received_at + 4ms;
        frame.depth_ms = 40.4F;
        frame.target_ms = 49.6F;
        frame.jitter_ms = 2.9F;
        handle_video_event(*app_, ScreenEvent::Frame{std::move(frame)});

        EXPECT_TRUE(log.contains(c.debug_line)) << c.debug_line;
        const std::string slow_line =
            c.slow ? "warning 📊 SLOW FRAME seq=41: 25.1ms total (net→decode: 4.0ms, decode→app: "
                     "21.1ms)"
                   : "";
        EXPECT_EQ(log.count_starting_with("warning 📊 SLOW FRAME"), c.slow ? 1U : 0U);
        if (c.slow) {
            EXPECT_TRUE(log.contains(slow_line));
        }
        // The viewer's log target is captured as well, so an extra line from there would break
        // this count.
        EXPECT_EQ(log.lines().size(), c.slow ? 2U : 1U) << "no viewer, nothing more";
    }
}

// Receipt lies 10 ms and decoding 12 ms after now_. Their difference is still a proper 2.0 ms,
// while decode to app (-12 ms) and the total (-10 ms) are held at zero.
TEST_F(ShareEventsTest, ATimeBeforeItsStartCountsAsZero) {
    test_support::LogCapture log({"tavrune::app"});
    client::ViewerFrame frame;
    frame.peer = 5;
    frame.seq = 3;
    frame.received_at = now_ + 10ms;  // stamped by a clock ahead of ours
    frame.decoded_at = now_ + 12ms;
    handle_video_event(*app_, ScreenEvent::Frame{std::move(frame)});
    EXPECT_TRUE(
        log.contains("debug 📊 [seq=3 P 0KB] net→decode: 2.0ms | decode→app: 0.0ms | "
                     "total: 0.0ms | buf: 0/0ms jit: 0ms"));
}

// Bytes become KB by 1024 (51200 gives 50.0) and microseconds become milliseconds (4500 gives
// 4.5). These results are exact in a float, so plain equality works. The quality reads "Unknown"
// until one is set.
TEST_F(ShareEventsTest, StatisticsLineFiguresFromTheSharedValues) {
    client::StreamStats stats;
    stats.last_frame_bytes->store(51200);
    stats.encode_us->store(4500);
    stats.viewers->store(3);
    stats.capture_rate_percent->store(60);
    stats.viewer_loss_percent->store(1.5F);
    StreamStatsView view = stream_stats_view(stats);
    EXPECT_EQ(view.quality, "Unknown");
    EXPECT_EQ(view.frame_kb, 50.0F);
    EXPECT_EQ(view.encode_ms, 4.5F);
    EXPECT_EQ(view.viewers, 3U);
    EXPECT_EQ(view.capture_rate_percent, 60U);
    EXPECT_EQ(view.loss_percent, 1.5F);

    stats.quality->set(video::Quality::Q1440p30);
    EXPECT_EQ(stream_stats_view(stats).quality, "1440p 30fps");
}

// The same key sends nothing while no share runs and there is no window, and sends a single
// StopShare once the sharing flag is set.
TEST_F(ShareEventsTest, TheShareHotkeyStopsARunningShare) {
    app_->connected = true;
    handle_hotkey_action(*app_, client::config::KeybindAction::ToggleScreenShare);
    EXPECT_TRUE(doubles_.screen_commands().empty()) << "not sharing and no main window";
    app_->stream_stats.sharing->store(true);
    handle_hotkey_action(*app_, client::config::KeybindAction::ToggleScreenShare);
    const auto sent = doubles_.screen_commands();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_NE(as<client::ScreenCommand::StopShare>(sent[0]), nullptr);
}

// An empty name becomes "Monitor" plus the position in the list, and the index is that position
// too: the third entry gets 2, not 13. A size of zero is kept. Without a primary monitor the
// choice falls to position 0.
TEST(ShareDialogChoices, MonitorsAndQualities) {
    using video::capture::Monitor;
    const std::vector<MonitorInfo> infos = monitor_infos({
        Monitor{11, "", 0, 0, 1920, 1080, false},
        Monitor{12, "DP-1", 1920, 0, 2560, 1440, true},
        Monitor{13, "HDMI-2", 0, 1080, 0, 0, true},
    });
    ASSERT_EQ(infos.size(), 3U);
    EXPECT_EQ(infos[0].name, "Monitor 0");
    EXPECT_EQ(infos[2].index, 2U);
    EXPECT_EQ(infos[2].width, 0);
    EXPECT_EQ(preselected_monitor(infos), 1U) << "the first primary";
    EXPECT_EQ(preselected_monitor({infos[0]}), 0U);

    struct QualityCase {
        int position;
        video::Quality quality;
    };
    // Only the first element names its type; the braces after it take that type. Positions outside
    // the list still give a quality: -1 the same as 0, and 40 gives 1080p30.
    for (const QualityCase c : {QualityCase{-1, video::Quality::Q720p30},
                                {0, video::Quality::Q720p30},
                                {3, video::Quality::Q1080p60},
                                {4, video::Quality::Q1440p30},
                                {5, video::Quality::Q1080p30},
                                {40, video::Quality::Q1080p30}}) {
        EXPECT_EQ(quality_at(c.position), c.quality) << c.position;
    }
}

// In each row the height is 9/16 of the width plus 32: a 1280 wide work area gives 1152, then 648
// + 32 = 680. Larger areas stop at a width of 1280, and an empty one leaves just the 32.
TEST(ViewerGeometry, OpeningSizeAndPictureFit) {
    struct SizeCase {
        int work_width;
        int work_height;
        WindowSize size;
    };
    for (const SizeCase c : {SizeCase{1920, 1080, {1280, 752}},
                             {1280, 720, {1152, 680}},
                             {2560, 1440, {1280, 752}},
                             {0, 0, {0, 32}}}) {
        EXPECT_EQ(viewer_window_size(c.work_width, c.work_height), c.size)
            << c.work_width << "x" << c.work_height;
    }

    struct FitCase {
        std::uint32_t width;
        std::uint32_t height;
        int area_width;
        int area_height;
        PictureRect rect;
    };
    // The picture keeps its shape, is centred, and fractions are dropped. For 1920x1080 in
    // 1000x400 the height limits: the width is 400 * 16 / 9 = 711 and the left edge (1000 - 711) /
    // 2 = 144. A 4000x1 picture would shrink to a height of zero, so it is held at 1.
    for (const FitCase c : {FitCase{1920, 1080, 1000, 400, {144, 0, 711, 400}},
                            {1920, 1080, 1000, 800, {0, 119, 1000, 562}},
                            {1280, 720, 1280, 720, {0, 0, 1280, 720}},
                            {1080, 1920, 100, 100, {22, 0, 56, 100}},
                            {4000, 1, 100, 100, {0, 49, 100, 1}}}) {
        EXPECT_EQ(fit_picture(c.width, c.height, c.area_width, c.area_height), c.rect)
            << c.width << "x" << c.height << " in " << c.area_width << "x" << c.area_height;
    }
}

}  // namespace
}  // namespace desktop
