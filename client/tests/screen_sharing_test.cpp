/*
 * Drives the sharing side of a screen session with scripted commands and checks what comes out:
 * commands for the network, events for the UI, the stream counters and the log. The session tests
 * move the harness clock by hand, so captures fall due at exact instants without real waiting.
 * Reading net_commands() or screen_events() also empties them, so the place of a read decides
 * which outputs a later count covers. The last test instead runs the thread entry on the real
 * clock, with real channels between it and the test.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "log_capture.hpp"
#include "screen_fixture.hpp"

namespace client {
namespace {

using namespace std::chrono_literals;
using testing::only;
using testing::ScreenHarness;
using video::Quality;

// Runs capture steps, moving the clock to each deadline.
void capture_steps(ScreenHarness& harness, int count) {
    for (int i = 0; i < count; ++i) {
        // The budget is read again for each step because running a step moves the next deadline.
        // For a new share the first budget is 0, so the first step runs without moving the clock.
        const auto wait = harness.session().wait_budget();
        harness.clock.advance(wait);
        harness.session().run_capture_step_if_due();
    }
}

std::vector<std::uint32_t> seqs(const std::vector<NetCommand::SendVideoFrame>& frames) {
    std::vector<std::uint32_t> out;
    for (const auto& f : frames) {
        out.push_back(f.frame.seq);
    }
    return out;
}

// Commands that need a running share must be harmless without one: no withdrawal is sent, no event
// is raised and no wake is counted.
TEST(ScreenSharing, StopWhileNotSharingSendsNothing) {
    ScreenHarness harness;
    harness.handle(ScreenCommand::StopShare{});
    harness.handle(ScreenCommand::RestartSystemAudio{});
    harness.session().run_capture_step_if_due();
    EXPECT_TRUE(harness.net_commands().empty());
    EXPECT_TRUE(harness.screen_events().empty());
    EXPECT_EQ(harness.wakes, 0);
}

TEST(ScreenSharing, ShareAnnouncesCapturesAndStops) {
    ScreenHarness harness;
    // Values left over from an earlier share: the start has to reset both to 0 before its own
    // frames and viewers are counted.
    harness.stats.frames_sent->store(99);
    harness.stats.viewers->store(4);
    harness.handle(ScreenCommand::StartShare{0, Quality::Q1080p30});
    auto announced = only<NetCommand::AnnounceShare>(harness.net_commands());
    ASSERT_EQ(announced.size(), 1U);
    // The announcement carries the size that belongs to the chosen quality, 1920x1080, while the
    // frames further down carry the size of the encoded picture, 320x180. The two need not agree.
    EXPECT_EQ(announced[0].width, 1920U);
    EXPECT_EQ(announced[0].height, 1080U);
    auto started = only<ScreenEvent::ShareStarted>(harness.screen_events());
    ASSERT_EQ(started.size(), 1U);
    EXPECT_EQ(started[0].quality, Quality::Q1080p30);
    EXPECT_TRUE(harness.stats.sharing->load());
    EXPECT_EQ(harness.stats.frames_sent->load(), 0U);
    EXPECT_EQ(harness.stats.viewers->load(), 0U);
    EXPECT_EQ(harness.stats.quality->get(), Quality::Q1080p30);
    // The first capture is due at once.
    EXPECT_EQ(harness.session().wait_budget(), 0ns);

    capture_steps(harness, 5);
    // The announcement was taken out by the earlier read, so this read covers the five capture
    // steps.
    auto frames = only<NetCommand::SendVideoFrame>(harness.net_commands());
    ASSERT_GE(frames.size(), 4U);  // the encoder may hold the first image back
    // A viewer cannot decode a delta without the pictures before it, so the stream has to open
    // with a keyframe.
    EXPECT_TRUE(frames[0].frame.keyframe);
    EXPECT_EQ(frames[0].frame.seq, 0U);
    EXPECT_EQ(frames[0].frame.width, 320U);
    EXPECT_EQ(frames[0].frame.height, 180U);
    EXPECT_EQ(harness.stats.frames_sent->load(), frames.size());
    EXPECT_EQ(harness.stats.last_frame_bytes->load(), frames.back().frame.data.size());
    // The capture is timed at 1 ms. Were that added to each deadline, five steps would end 5 ms
    // later than the five intervals required below.
    EXPECT_EQ(harness.stats.capture_us->load(), 1000U);
    // Deadlines advance by the interval, not by the time the step took.
    EXPECT_EQ(harness.session().next_capture_deadline() - harness.session().share()->started_at,
              5 * capture_interval(0, Quality::Q1080p30));

    harness.handle(ScreenCommand::StopShare{});
    auto after = harness.net_commands();
    EXPECT_EQ(only<NetCommand::WithdrawShare>(after).size(), 1U);
    EXPECT_EQ(only<ScreenEvent::ShareStopped>(harness.screen_events()).size(), 1U);
    EXPECT_FALSE(harness.stats.sharing->load());
    // After a stop the quality is empty rather than the last one used, so a reader of the stats
    // can tell that nothing is shared.
    EXPECT_EQ(harness.stats.quality->get(), std::nullopt);
    EXPECT_FALSE(harness.session().sharing());
}

// A start during a running share swaps the share in place: the server gets a second announcement
// with no withdrawal before it, and the UI gets no ShareStopped.
TEST(ScreenSharing, SecondStartReplacesTheRunningShare) {
    ScreenHarness harness;
    harness.handle(ScreenCommand::StartShare{0, Quality::Q720p30});
    capture_steps(harness, 3);
    // Throws away the first announcement, so that the one counted below can come from the second
    // start alone.
    harness.net_commands();
    const std::uint32_t carried = harness.session().share()->next_seq;
    // If no frame had been numbered yet, a restart at 0 would pass the comparison with carried
    // unnoticed.
    ASSERT_GT(carried, 0U);
    harness.handle(ScreenCommand::StartShare{0, Quality::Q1080p60});
    auto commands = harness.net_commands();
    EXPECT_TRUE(only<NetCommand::WithdrawShare>(commands).empty());
    EXPECT_EQ(only<NetCommand::AnnounceShare>(commands).size(), 1U);
    EXPECT_TRUE(only<ScreenEvent::ShareStopped>(harness.screen_events()).empty());
    EXPECT_EQ(harness.session().share()->quality, Quality::Q1080p60);
    capture_steps(harness, 3);
    auto frames = only<NetCommand::SendVideoFrame>(harness.net_commands());
    ASSERT_FALSE(frames.empty());
    // The viewers' streams outlive the replacement: numbers that began again at 0 would be
    // older than what they played and dropped.
    EXPECT_EQ(frames[0].frame.seq, carried);
    // The numbers continue but the encoded stream does not: deltas from the new quality cannot
    // build on pictures of the old one, so it begins with a keyframe.
    EXPECT_TRUE(frames[0].frame.keyframe);
}

// A failed start leaves nothing half open. It ends in one error event whose text says which part
// failed, with no announcement, no running share and the sharing flag still false.
TEST(ScreenSharing, InitFailuresAreReportedAndNothingIsShared) {
    struct Case {
        std::string name;
        std::size_t monitor;
        std::vector<std::string> encoders;
        std::string error;
    };
    const Case cases[] = {
        {"monitor", 5, {"libx264"}, "Capture init: monitor index 5 not found"},
        {"encoders",
         0,
         {"h264_missing_one", "h264_missing_two"},
         "Encoder init: no usable H.264 encoder (tried: h264_missing_one: not in FFmpeg build; "
         "h264_missing_two: not in FFmpeg build)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        video::LogCapture log({"client::screen"});
        ScreenHarness harness;
        // The encoder is opened while StartShare is handled, so the replacement has to be in place
        // before that command.
        harness.services.open_encoder = ffmpeg_encoder(c.encoders);
        harness.handle(ScreenCommand::StartShare{c.monitor, Quality::Q720p30});
        auto errors = only<ScreenEvent::Error>(harness.screen_events());
        ASSERT_EQ(errors.size(), 1U);
        EXPECT_EQ(errors[0].text, c.error);
        EXPECT_TRUE(harness.net_commands().empty());
        EXPECT_FALSE(harness.session().sharing());
        EXPECT_FALSE(harness.stats.sharing->load());
        // Two encoders are tried in the second case, yet one warning with this prefix is expected,
        // not one per name. The monitor case logs none.
        EXPECT_EQ(log.count_starting_with("warning FFmpeg encoder unavailable: "),
                  c.name == "encoders" ? 1U : 0U);
    }
}

// A frame takes its number when it is encoded, not when the channel accepts it. Viewers can
// therefore see the loss as a gap in the numbers.
TEST(ScreenSharing, SeqKeepsCountingOverFramesTheNetworkCouldNotTake) {
    ScreenHarness harness({.net_capacity = 3});
    harness.handle(ScreenCommand::StartShare{0, Quality::Q720p30});
    // The announcement fills one of the three places; taking it out leaves room for exactly the
    // frames 0, 1 and 2.
    harness.net_commands();
    capture_steps(harness, 6);
    auto first = only<NetCommand::SendVideoFrame>(harness.net_commands());
    ASSERT_EQ(first.size(), 3U);
    EXPECT_EQ(seqs(first), (std::vector<std::uint32_t>{0, 1, 2}));
    // Read from the session instead of written as a constant, because the encoder may hold an
    // image back. If six frames were encoded this is 6, and the next frame sent has to carry 6
    // rather than 3.
    const std::uint32_t produced = harness.session().share()->next_seq;
    EXPECT_GT(produced, 3U);
    capture_steps(harness, 1);
    auto next = only<NetCommand::SendVideoFrame>(harness.net_commands());
    ASSERT_EQ(next.size(), 1U);
    EXPECT_EQ(next[0].frame.seq, produced);
}

// The real encoder, with the first packet it returns blown up past what can be sent (no
// picture makes x264 exceed its rate buffer that far).
class OversizedFirstPacket final : public video::codec::VideoEncoder {
  public:
    explicit OversizedFirstPacket(std::unique_ptr<video::codec::VideoEncoder> real)
        : real_(std::move(real)) {}
    video::codec::CodecResult<std::vector<video::codec::EncodedPacket>> encode(
        const video::codec::CapturedImage& image) override {
        auto packets = real_->encode(image);
        // An error or an empty result passes through untouched and leaves the flag clear, so the
        // first packet that really appears is the one enlarged, and later packets keep their size.
        if (packets && !packets->empty() && !inflated_) {
            packets->front().data.resize(MAX_SENDABLE_FRAME_BYTES + 1);
            inflated_ = true;
        }
        return packets;
    }
    Quality quality() const override { return real_->quality(); }
    // This has to reach the real encoder: the session asks for a fresh keyframe after dropping the
    // large frame, and swallowing the request would leave the next frame a delta.
    void request_keyframe() override { real_->request_keyframe(); }

  private:
    std::unique_ptr<video::codec::VideoEncoder> real_;
    bool inflated_ = false;
};

TEST(ScreenSharing, TooLargeFrameIsDroppedAndTheNextIsAKeyframe) {
    video::LogCapture log({"client::screen"});
    ScreenHarness harness;
    harness.services.open_encoder =
        [](Quality quality) -> video::codec::CodecResult<ChosenEncoder> {
        auto chosen = ffmpeg_encoder({"libx264"})(quality);
        if (!chosen) {
            // A failure to open is handed on as it is, so the test sees the usual error path
            // instead of wrapping a missing encoder.
            return chosen.error();
        }
        return ChosenEncoder{std::make_unique<OversizedFirstPacket>(std::move(chosen->encoder)),
                             chosen->name};
    };
    harness.handle(ScreenCommand::StartShare{0, Quality::Q720p30});
    harness.net_commands();
    capture_steps(harness, 4);
    // 275401 is the MAX_SENDABLE_FRAME_BYTES + 1 that the wrapper sets, so this text also pins the
    // limit at 275400.
    EXPECT_TRUE(log.contains(
        "warning 📺 Encoded frame seq=0 too large to send (275401 bytes, max 275400) — dropping "
        "and forcing a fresh keyframe"));
    auto frames = only<NetCommand::SendVideoFrame>(harness.net_commands());
    ASSERT_GE(frames.size(), 3U);
    // Frame 0 was dropped but keeps its number, so the first one sent is 1. It has to be a
    // keyframe because viewers never received the picture a delta would refer to; the frame after
    // it is a delta again.
    EXPECT_EQ(seqs(frames).front(), 1U);
    EXPECT_TRUE(frames[0].frame.keyframe);
    EXPECT_FALSE(frames[1].frame.keyframe);
    // The counter also includes the dropped frame: with frames 1, 2 and 3 sent it stands at 4.
    EXPECT_EQ(harness.stats.frames_sent->load(), frames.size() + 1);
}

// The thread itself, on the real clock: a monitor that never captures still leaves the
// thread answering and passing the computer's sound on.
TEST(ScreenThread, CaptureFailingEveryCycleKeepsCommandsAndSoundFlowing) {
    video::LogCapture log({"client::screen"});
    auto [net_tx, net_rx] = platform::bounded<NetCommand>(256);
    auto [event_tx, event_rx] = platform::bounded<ScreenEvent>(256);
    auto [command_tx, command_rx] = platform::bounded<ScreenCommand>(256);
    video::capture::FakeScreen screen;
    screen.fail_captures("scripted failure");
    auto host = testing::fake_host_with_speakers();
    StreamStats stats;
    ScreenThreadInputs inputs{event_tx,           net_tx, std::move(command_rx), stats,
                              audio::make_f32(0), Waker()};
    inputs.services.screen = screen.factory();
    inputs.services.open_encoder = ffmpeg_encoder({"libx264"});
    inputs.services.audio_host = host;
    std::jthread thread(
        [inputs = std::move(inputs)]() mutable { screen_thread_entry(std::move(inputs)); });

    command_tx.send(ScreenCommand::StartShare{0, Quality::Q720p30});
    // The share is opened on the other thread. Its first event is awaited before the host's
    // streams are searched, or the loopback stream might not exist yet.
    ASSERT_TRUE(event_rx.recv_timeout(10s).ok());
    std::shared_ptr<platform::audio::FakeStream> loopback;
    for (const auto& stream : host->streams()) {
        if (stream->kind() == platform::audio::FakeStreamKind::Loopback) {
            // Keeping a shared pointer lets the test ask the stream whether it was dropped after
            // the thread has ended.
            loopback = stream;
        }
    }
    ASSERT_TRUE(loopback);
    // Two interleaved channels of 960 samples, which at 48 kHz last 20 ms and so match the
    // frame_ms and channels expected below.
    const std::vector<float> tone(960 * 2, 0.25F);
    std::size_t sound_packets = 0;
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    // Sound is pumped repeatedly until three packets have come through, with 20 s as the bound
    // that turns a stuck thread into a failure rather than an endless loop.
    while (sound_packets < 3 && std::chrono::steady_clock::now() < give_up) {
        loopback->pump_input(std::span<const float>(tone));
        // Takes commands until the channel stays quiet for 20 ms, then goes back to pump more
        // sound. The announcement also arrives here and matches neither check.
        while (auto command = net_rx.recv_timeout(20ms)) {
            if (const auto* sound = std::get_if<NetCommand::SendSystemAudio>(&command->payload)) {
                EXPECT_EQ(sound->frame_ms, 20U);
                EXPECT_EQ(sound->channels, 2U);
                // The count so far is the number expected next, so 0, 1, 2 must arrive in order
                // and without gaps.
                EXPECT_EQ(sound->seq, sound_packets);
                ++sound_packets;
            }
            EXPECT_FALSE(std::holds_alternative<NetCommand::SendVideoFrame>(command->payload));
        }
    }
    EXPECT_GE(sound_packets, 3U);
    EXPECT_GE(log.count_starting_with("warning Capture failed: capture failed: scripted failure"),
              3U);

    command_tx.send(ScreenCommand::PeerShareStarted{4, 640, 480});
    // The very next event has to be the answer to this command, so the failed captures may not
    // have put events of their own in the channel.
    auto event = event_rx.recv_timeout(10s);
    ASSERT_TRUE(event.ok());
    EXPECT_TRUE(std::holds_alternative<ScreenEvent::PeerShareStarted>(event->payload));

    command_tx.send(ScreenCommand::Shutdown{});
    // Joining first means that the thread has finished writing before the stats, the log and the
    // channels are read.
    thread.join();
    EXPECT_FALSE(stats.sharing->load());
    EXPECT_TRUE(log.contains("info 📺 Screen thread stopped"));
    EXPECT_TRUE(loopback->dropped());
    // Ending the thread says nothing to the server or the App.
    for (const auto& command : net_rx.drain()) {
        EXPECT_FALSE(std::holds_alternative<NetCommand::WithdrawShare>(command.payload));
    }
    EXPECT_TRUE(event_rx.drain().empty());
}

}  // namespace
}  // namespace client
