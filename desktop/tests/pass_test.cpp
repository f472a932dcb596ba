/*
 * Runs the main loop one pass at a time. The PassTest cases put events into the network or screen
 * channel, call run_pass to drain and handle them, and then look at the PassResult, the fields of
 * app_, the queued voice commands or the captured log. Events sent before a pass are handled
 * together in it, up to the limit for network events. The last test needs no App and checks
 * status_lines on its own.
 */
#include <cmath>

#include "app_fixture.hpp"
#include "desktop/loop.hpp"
#include "i18n/i18n.hpp"
#include "ui/widgets/palette.hpp"

namespace desktop {
namespace {

using client::NetEvent;
using client::ScreenEvent;
using client::VoiceCommand;
using testing::as;

class PassTest : public testing::AppTest {
  protected:
    void send_net(NetEvent event) { doubles_.network->events.send(std::move(event)); }
    void send_screen(ScreenEvent event) { doubles_.screen->events.send(std::move(event)); }
    // The base SetUp has to come first, because it provides the app_ whose clock is then replaced.
    void SetUp() override {
        AppTest::SetUp();
        app_->video_clock = [] { return FRAME_TIME; };
    }
    // Stamped at the App's clock, so no frame counts as slow.
    static ScreenEvent frame(std::uint64_t peer, std::uint32_t seq) {
        client::ViewerFrame picture;
        picture.peer = peer;
        picture.seq = seq;
        // Equal stamps, and a clock that stands still at the same instant, make the latencies in
        // the log come out as 0.0 ms.
        picture.received_at = picture.decoded_at = FRAME_TIME;
        return ScreenEvent::Frame{std::move(picture)};
    }
    static constexpr client::SteadyInstant FRAME_TIME =
        client::SteadyInstant{} + std::chrono::seconds(100);
};

TEST_F(PassTest, AtMost256NetworkEventsPerPass) {
    // The channel holds 256: a feeder tops it up while the passes drain it.
    std::thread feeder([this] {
        for (std::uint64_t i = 0; i < 300; ++i) {
            send_net(NetEvent::PeerSpeaking{i, true});
        }
    });
    std::size_t total = 0;
    std::vector<std::size_t> passes;
    while (total < 300) {
        const PassResult result = run_pass(*app_);
        // A pass may run before the feeder has sent anything, and such empty passes are left out.
        // How the 300 split up depends on timing, so only the limit and the sum are checked.
        if (result.net_events > 0) {
            passes.push_back(result.net_events);
            total += result.net_events;
            EXPECT_LE(result.net_events, NET_EVENTS_PER_PASS);
        }
    }
    feeder.join();
    EXPECT_EQ(total, 300U);

    // Queued all at once (a full channel, then the rest after one pass): 256, then 44.
    for (std::uint64_t i = 0; i < 256; ++i) {
        send_net(NetEvent::PeerSpeaking{i, true});
    }
    PassResult first = run_pass(*app_);
    for (std::uint64_t i = 0; i < 44; ++i) {
        send_net(NetEvent::PeerSpeaking{i, true});
    }
    EXPECT_EQ(first.net_events, 256U);
    // All 256 were taken and the 44 came only after that pass, so more_pending means that the
    // limit was reached, not that an event is known to be waiting.
    EXPECT_TRUE(first.more_pending);
    PassResult second = run_pass(*app_);
    EXPECT_EQ(second.net_events, 44U);
    EXPECT_FALSE(second.more_pending);
}

TEST_F(PassTest, FramesAreCoalescedNewestPerSharerAfterOtherScreenEvents) {
    testing::LogCapture log("tavrune::app");
    // Sharer 1 sends 1, 2 and 3, sharer 2 sends 1. Frame 2 replaces 1 and 3 replaces 2, which
    // makes two coalesced frames and leaves one frame per sharer to hand on.
    send_screen(frame(1, 1));
    send_screen(frame(1, 2));
    send_screen(ScreenEvent::PeerShareStopped{2});
    send_screen(frame(2, 1));
    send_screen(frame(1, 3));

    const PassResult result = run_pass(*app_);
    // Replaced frames count as events too: four frames and the stop.
    EXPECT_EQ(result.screen_events, 5U);
    EXPECT_EQ(result.frames_handed_on, 2U);
    EXPECT_EQ(app_->coalesced_frames, 2U);

    // The stop is handled at once, the kept frames (sharer 1's newest) after the drain.
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_EQ(lines[0], "info 📺 User2 stopped sharing");
    const auto times = [](int seq) {
        return "debug 📊 [seq=" + std::to_string(seq) +
               " P 0KB] net→decode: 0.0ms | decode→app: 0.0ms | total: 0.0ms | buf: 0/0ms jit: 0ms";
    };
    // The order between the sharers is left open, so both lines are searched for. The line with
    // seq 1 is sharer 2's, as sharer 1's was replaced.
    EXPECT_NE(std::find(lines.begin(), lines.end(), times(3)), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), times(1)), lines.end());
}

TEST_F(PassTest, EverySixtiethReplacedFrameIsReported) {
    testing::LogCapture log("tavrune::app");
    for (int pass = 0; pass < 3; ++pass) {
        // 41 frames of one sharer replace 40 per pass: 40, 80, 120 replaced.
        for (std::uint32_t seq = 0; seq < 41; ++seq) {
            send_screen(frame(9, seq));
        }
        run_pass(*app_);
    }
    // The count carries over between passes. It stands at 40, 80 and 120 after them, yet the first
    // warning says 60, so the check is made at each replacement and not at the end of a pass.
    EXPECT_EQ(app_->coalesced_frames, 120U);
    EXPECT_EQ(log.count("warning 📊 UI coalescing has skipped 60 frames — main thread slower "
                        "than stream"),
              1U);
    EXPECT_EQ(log.count("skipped 120 frames"), 1U);
    EXPECT_EQ(log.count("📊 UI coalescing"), 2U);
}

TEST_F(PassTest, DisconnectedBeforeConnectedOnlyShowsTheReason) {
    // A session reset would empty the user list, so this entry shows whether one took place.
    app_->users[5] = UserEntry{"stays"};
    send_net(NetEvent::Disconnected{"Token request failed"});
    run_pass(*app_);
    EXPECT_EQ(app_->users.count(5), 1U) << "no session reset";
    EXPECT_TRUE(doubles_.voice_commands().empty()) << "no leave sound, no voice stop";
}

TEST_F(PassTest, AJoiningUserGetsTheAudioStoredForTheName) {
    app_->settings.peer_settings["erin"] = {0.5F, true};
    send_net(NetEvent::UserJoined{"erin", 11});
    send_net(NetEvent::UserJoined{"frank", 12});
    run_pass(*app_);

    const auto voice = doubles_.voice_commands();
    // Three commands per join: AddPeer, SetPeerAudio, PlaySound. Erin's are 0 to 2 and frank's 3
    // to 5, so voice[4] is frank's audio, the defaults for a name with nothing stored.
    ASSERT_EQ(voice.size(), 6U);
    EXPECT_EQ(as<VoiceCommand::AddPeer>(voice[0])->peer, 11U);
    const auto* stored = as<VoiceCommand::SetPeerAudio>(voice[1]);
    EXPECT_EQ(stored->volume, 0.5F);
    EXPECT_TRUE(stored->muted);
    EXPECT_EQ(as<VoiceCommand::PlaySound>(voice[2])->sound, audio::Sound::UserJoined);
    const auto* plain = as<VoiceCommand::SetPeerAudio>(voice[4]);
    EXPECT_EQ(plain->volume, 1.0F);
    EXPECT_FALSE(plain->muted);
    EXPECT_EQ(app_->users[11].volume, 0.5F);
    EXPECT_TRUE(app_->users[11].locally_muted);
}

TEST_F(PassTest, WelcomeStartsTheVoiceSessionWithEveryUser) {
    app_->settings.peer_settings["gina"] = {1.5F, false};
    send_net(NetEvent::Connected{});
    // The trailing 1 is the client's own id; it ends up in own_id and goes to the voice worker
    // with Start.
    send_net(NetEvent::Welcome{"room", "hi", {{1, "me"}, {2, "gina"}}, 1});
    run_pass(*app_);
    EXPECT_TRUE(app_->connected);
    EXPECT_EQ(app_->own_id, 1U);

    const auto voice = doubles_.voice_commands();
    ASSERT_EQ(voice.size(), 6U);
    EXPECT_EQ(as<VoiceCommand::Start>(voice[0])->client_id, 1U);
    EXPECT_NE(as<VoiceCommand::PlaySound>(voice[1]), nullptr);
    // Start leads the list, and gina's stored 1.5 closes it.
    EXPECT_EQ(as<VoiceCommand::SetPeerAudio>(voice[5])->volume, 1.5F);

    send_net(NetEvent::PeerVoiceState{2, true, true});
    send_net(NetEvent::PeerSpeaking{77, true});  // unknown: nothing changes
    run_pass(*app_);
    EXPECT_TRUE(app_->users[2].muted);
    EXPECT_TRUE(app_->users[2].deafened);
    EXPECT_EQ(app_->users.count(77), 0U);
}

// Where network is null, only the status and its colour are checked.
struct StatsCase {
    double rtt_ms;
    double loss_percent;
    const char* network;
    Fl_Color colour;
};

TEST(StatusLines, NetworkTextAndColourFollowTheRoundTrip) {
    i18n::init("en");
    namespace palette = ui::widgets::palette;
    // The text is rounded, the colour is not: 79.9 and 80.0 both read 80ms, but green ends just
    // below 80 and amber just below 150. Loss shows once it rounds to 0.1, so 0.04 is hidden and
    // 0.05 is not. NaN has to end up red.
    const StatsCase cases[] = {
        {0.4, 0.0, "<1ms", palette::SPEAKING_GREEN},
        {45.6, 0.04, "46ms", palette::SPEAKING_GREEN},
        {45.6, 0.05, "46ms · 0.1% loss", palette::SPEAKING_GREEN},
        {79.9, 0.0, "80ms", palette::SPEAKING_GREEN},
        {80.0, 0.0, "80ms", palette::WARNING_AMBER},
        {149.9, 2.0, "150ms · 2.0% loss", palette::WARNING_AMBER},
        {150.0, 0.0, "150ms", palette::DANGER_RED},
        {std::nan(""), 0.0, nullptr, palette::DANGER_RED},
    };
    for (const StatsCase& c : cases) {
        SCOPED_TRACE(c.rtt_ms);
        // 2500 and 12345 are shown divided by 1000 with one decimal, giving 2.5 and 12.3; the 60
        // is the audio figure.
        const StatusLines lines = status_lines({c.rtt_ms, c.loss_percent, 2500.0, 12345.0}, 60);
        EXPECT_EQ(lines.status, "● Connected");
        EXPECT_EQ(lines.status_colour, c.colour);
        if (c.network) {
            EXPECT_EQ(lines.network, c.network);
            EXPECT_EQ(lines.latency,
                      std::string("Audio: 60ms | Net: ") + c.network + " | ↑2.5 ↓12.3 Mb");
        }
    }
}

}  // namespace
}  // namespace desktop
