/*
 * Plays the watching side of a screen session: frames and sound from other sharers go in as
 * commands, a viewing pass decodes what is buffered, and pictures come out as events. Most tests
 * use a scripted decoder that records its calls and a host with fake audio outputs, while the last
 * one feeds a real share's frames to the real decoder. Handling a frame opens the sharer's decoder
 * and buffers the frame, but decoding waits for run_viewing_pass(). Reading events or network
 * commands empties them, and a picture keeps its place in the sharer's limit until the test lets
 * go of it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "screen_fixture.hpp"

namespace client {
namespace {

using namespace std::chrono_literals;
using testing::only;
using testing::ScreenHarness;

// The expected log lines spell this number out as "peer 7", so changing it means changing them
// too.
constexpr std::uint64_t SHARER = 7;

// A frame whose first byte is its seq, so the scripted decoder's calls name it.
ScreenCommand frame(std::uint32_t seq, bool keyframe, std::uint64_t sender = SHARER) {
    // The seq is cut to one byte for the name, so it is unambiguous up to 255. The data is four
    // bytes long, which is the encoded_bytes a later test expects.
    return ScreenCommand::IncomingFrame{
        {static_cast<std::uint8_t>(seq), 1, 2, 3}, sender, seq, 1280, 720, keyframe};
}

ScreenCommand sound(std::uint32_t seq, std::uint64_t sender = SHARER) {
    return ScreenCommand::IncomingSystemAudio{{0xF8, 0xFF, 0xFE}, sender, seq};
}

std::size_t open_outputs(const platform::audio::FakeHost& host) {
    const auto streams = host.streams();
    // The host goes on listing streams that were dropped, so counting the outputs alone would
    // include closed ones.
    return static_cast<std::size_t>(std::count_if(streams.begin(), streams.end(), [](auto& s) {
        return s->kind() == platform::audio::FakeStreamKind::Output && !s->dropped();
    }));
}

// Sound alone does not create a stream for a sharer; the first frame does. Volume and mute sent
// before the sound has started are not remembered, so it begins at volume 1 and unmuted.
TEST(ScreenWatching, StreamSoundWaitsForVideoAndIgnoresEarlierControls) {
    ScreenHarness harness;
    harness.handle(sound(0));
    EXPECT_TRUE(harness.session().peers().empty());
    EXPECT_EQ(open_outputs(*harness.host), 0U);

    harness.handle(frame(0, true));
    harness.handle(ScreenCommand::SetStreamVolume{SHARER, 0.25F});
    harness.handle(ScreenCommand::SetStreamMuted{SHARER, true});
    harness.handle(sound(1));
    // This reference stays usable through the later commands because none of them removes the
    // sharer.
    const auto& stream = harness.session().peers().at(SHARER);
    ASSERT_TRUE(stream.stream_audio);
    EXPECT_EQ(open_outputs(*harness.host), 1U);
    EXPECT_FLOAT_EQ(stream.stream_audio->volume(), 1.0F);
    EXPECT_FALSE(stream.stream_audio->muted());

    // Once it plays, the controls apply, the volume limited to 0..2.
    harness.handle(ScreenCommand::SetStreamVolume{SHARER, 3.5F});
    harness.handle(ScreenCommand::SetStreamMuted{SHARER, true});
    EXPECT_FLOAT_EQ(stream.stream_audio->volume(), 2.0F);
    EXPECT_TRUE(stream.stream_audio->muted());
}

// After a failed open the sharer is marked, and its frames are dropped without another attempt.
// That gives one error for two frames instead of one per frame. The mark goes away when the sharer
// announces a share again.
TEST(ScreenWatching, DecoderFailureDropsTheSharersFramesUntilItsShareRestarts) {
    ScreenHarness harness;
    harness.decode->fail_open = true;
    harness.handle(frame(0, true));
    harness.handle(frame(1, false));
    auto errors = only<ScreenEvent::Error>(harness.screen_events());
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0].text, "Video decoder init failed: decoder init failed: no h264 decoder");
    EXPECT_TRUE(harness.session().failed_decoders().contains(SHARER));

    // Another sharer is not affected.
    harness.decode->fail_open = false;
    harness.handle(frame(0, true, 8));
    EXPECT_TRUE(harness.session().peers().contains(8));
    // The decoder would open now, but sharer 7 is still marked, so this frame must not create a
    // stream.
    harness.handle(frame(2, false));
    EXPECT_FALSE(harness.session().peers().contains(SHARER));

    harness.handle(ScreenCommand::PeerShareStarted{SHARER, 1280, 720});
    auto started = only<ScreenEvent::PeerShareStarted>(harness.screen_events());
    ASSERT_EQ(started.size(), 1U);
    EXPECT_EQ(started[0].id, SHARER);
    // The announcement cleared the mark, so this keyframe makes a new attempt to open the decoder,
    // which now succeeds.
    harness.handle(frame(0, true));
    EXPECT_TRUE(harness.session().peers().contains(SHARER));
    EXPECT_TRUE(harness.session().failed_decoders().empty());
}

// The decoder is flushed before the first keyframe as well as before later ones, so a keyframe
// does not meet state left from the pictures before it. Deltas get no flush, since they depend on
// that state.
TEST(ScreenWatching, EveryKeyframeIsPrecededByAFlush) {
    ScreenHarness harness;
    for (std::uint32_t seq = 0; seq < 5; ++seq) {
        harness.handle(frame(seq, seq == 0 || seq == 3));
    }
    harness.session().run_viewing_pass();
    EXPECT_EQ(harness.decode->calls,
              (std::vector<std::string>{"flush", "key 0", "delta 1", "delta 2", "flush", "key 3",
                                        "delta 4"}));
}

// The limit is checked before a decode starts, not during it. At 10 ms per frame, 20 ms have
// passed after two frames, so a third still starts and ends at 30 ms, leaving seven for later. At
// 2 ms all ten fit, taking 20 ms.
TEST(ScreenWatching, EachSharerGetsAbout24MsOfDecodingPerPass) {
    struct Case {
        std::chrono::milliseconds decode;
        std::size_t first_pass;
    };
    for (const Case c : {Case{2ms, 10}, Case{10ms, 3}}) {
        SCOPED_TRACE(c.decode.count());
        ScreenHarness harness;
        harness.decode->duration = c.decode;
        for (std::uint32_t seq = 0; seq < 10; ++seq) {
            harness.handle(frame(seq, seq == 0));
        }
        harness.session().run_viewing_pass();
        EXPECT_EQ(harness.decode->calls.size(), c.first_pass + 1);  // and the keyframe's flush
        EXPECT_EQ(harness.session().peers().at(SHARER).buffer.size(), 10 - c.first_pass);
        // What waited is decoded on the next passes (the UI takes each picture).
        for (int pass = 0; pass < 5; ++pass) {
            harness.screen_events();
            harness.session().run_viewing_pass();
        }
        EXPECT_EQ(harness.session().peers().at(SHARER).buffer.size(), 0U);
    }
}

// The buffer's requests have a minimum spacing, so that a stream stuck without a keyframe does not
// flood the sharer. The times are 450 ms for the first request, 900 ms refused as 450 ms after it,
// and 1200 ms allowed as 750 ms after it.
TEST(ScreenWatching, KeyframeRequestsFromOneBufferAreSpaced) {
    ScreenHarness harness;
    auto requests = [&] {
        // Counting also empties the commands, so each call reports what was sent since the call
        // before.
        return only<NetCommand::RequestKeyframe>(harness.net_commands()).size();
    };
    // Only deltas: the buffer waits for a keyframe and asks for one after 400 ms.
    harness.handle(frame(5, false));
    harness.clock.advance(450ms);
    harness.handle(frame(6, false));
    harness.session().run_viewing_pass();
    EXPECT_EQ(requests(), 1U);
    harness.clock.advance(450ms);
    harness.handle(frame(7, false));
    harness.session().run_viewing_pass();
    EXPECT_EQ(requests(), 0U);  // 450 ms after the first
    harness.clock.advance(300ms);
    // No new frame arrived before this pass; the request depends on the time passed and on a
    // buffer still waiting for its keyframe.
    harness.session().run_viewing_pass();
    auto sent = only<NetCommand::RequestKeyframe>(harness.net_commands());
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].sharer, SHARER);
}

// The limit applies per sharer and to the pictures, not to the decoding. Frames 2 and 3 of sharer
// 7 are decoded and then discarded, which keeps the decoder ready for the delta 4 sent later.
TEST(ScreenWatching, AtMostTwoPicturesPerSharerWaitForTheUi) {
    ScreenHarness harness;
    for (std::uint32_t seq = 0; seq < 4; ++seq) {
        harness.handle(frame(seq, seq == 0));
    }
    harness.handle(frame(0, true, 8));
    harness.session().run_viewing_pass();
    auto pictures = only<ScreenEvent::Frame>(harness.screen_events());
    // Every frame was decoded; two of sharer 7 and the one of sharer 8 reached the UI.
    EXPECT_EQ(harness.decode->calls.size(), 7U);
    // Seven calls are four frames and a flush for sharer 7, and one frame and a flush for sharer
    // 8.
    ASSERT_EQ(pictures.size(), 3U);
    EXPECT_EQ(harness.session().pictures_dropped_for_slow_ui(), 2U);
    // The order of the sharers within a pass is left open. If sharer 8 came first, its single
    // picture is at 0 and the first one of sharer 7 is at 1.
    const auto& first = pictures[0].frame.peer == SHARER ? pictures[0] : pictures[1];
    EXPECT_EQ(first.frame.seq, 0U);
    EXPECT_TRUE(first.frame.keyframe);
    EXPECT_EQ(first.frame.width, 8U);
    // The scripted decoder returns pictures 8 wide and 4 high with four bytes per pixel, 128
    // bytes, whatever size the frame command named.
    EXPECT_EQ(first.frame.rgba.size(), 8U * 4 * 4);
    EXPECT_EQ(first.frame.encoded_bytes, 4U);

    // Released pictures give their places back.
    const std::size_t held = harness.session().peers().at(SHARER).frames_in_flight.taken();
    EXPECT_EQ(held, 2U);
    // Destroying the pictures is what returns their places; having read the events was not enough,
    // as the count of 2 above shows.
    pictures.clear();
    EXPECT_EQ(harness.session().peers().at(SHARER).frames_in_flight.taken(), 0U);
    harness.handle(frame(4, false));
    harness.session().run_viewing_pass();
    pictures = only<ScreenEvent::Frame>(harness.screen_events());
    ASSERT_EQ(pictures.size(), 1U);
    EXPECT_EQ(pictures[0].frame.seq, 4U);
}

// With one place in the channel the first picture fills it and the second is dropped and counted,
// without blocking the pass.
TEST(ScreenWatching, FullEventChannelDropsPicturesButNotOtherEvents) {
    ScreenHarness harness({.event_capacity = 1});
    harness.handle(frame(0, true));
    harness.handle(frame(1, false));
    harness.session().run_viewing_pass();
    EXPECT_EQ(harness.session().pictures_dropped_for_slow_ui(), 1U);
    EXPECT_EQ(harness.wakes, 2);
    // Empties the channel, so that the stop event that follows finds a free place.
    harness.screen_events();
    harness.handle(ScreenCommand::PeerShareStopped{SHARER});
    EXPECT_EQ(only<ScreenEvent::PeerShareStopped>(harness.screen_events()).size(), 1U);
}

// A stopped share ends one sharer's stream and tells the UI; the end of the session clears the
// streams and failure marks together and raises no events.
TEST(ScreenWatching, ShareStopAndSessionEndReleaseTheStreams) {
    for (const bool session_end : {false, true}) {
        SCOPED_TRACE(session_end ? "session ended" : "share stopped");
        ScreenHarness harness;
        harness.handle(frame(0, true));
        harness.handle(frame(0, true, 8));
        harness.handle(sound(0));
        harness.handle(sound(0, 8));
        // Set after sharers 7 and 8 have opened their decoders, so that only sharer 9 fails and
        // leaves a mark to be cleared.
        harness.decode->fail_open = true;
        harness.handle(frame(0, true, 9));
        // Removes the decoder error of sharer 9, which would otherwise spoil the check for no
        // events below.
        harness.screen_events();
        ASSERT_EQ(open_outputs(*harness.host), 2U);

        if (session_end) {
            harness.handle(ScreenCommand::SessionEnded{});
            EXPECT_TRUE(harness.session().peers().empty());
            EXPECT_TRUE(harness.session().failed_decoders().empty());
            EXPECT_EQ(open_outputs(*harness.host), 0U);
            EXPECT_TRUE(harness.screen_events().empty());
            EXPECT_TRUE(harness.net_commands().empty());
            // With no stream left to serve the session may sleep for 100 ms. In the other branch
            // sharer 8 still plays, and the budget stays at 4 ms.
            EXPECT_EQ(harness.session().wait_budget(), 100ms);
        } else {
            harness.handle(ScreenCommand::PeerShareStopped{SHARER});
            EXPECT_FALSE(harness.session().peers().contains(SHARER));
            EXPECT_EQ(open_outputs(*harness.host), 1U);
            auto stopped = only<ScreenEvent::PeerShareStopped>(harness.screen_events());
            ASSERT_EQ(stopped.size(), 1U);
            EXPECT_EQ(stopped[0].id, SHARER);
            EXPECT_EQ(harness.session().wait_budget(), 4ms);
        }
    }
}

// A frame from an unknown sharer normally opens a stream, as the other tests rely on, so the stop
// has to be remembered. Otherwise a late frame would bring back a stream that no further stop
// would end.
TEST(ScreenWatching, AFrameCompletedAfterTheShareStoppedStartsNoStream) {
    ScreenHarness harness;
    harness.handle(frame(0, true));
    harness.handle(ScreenCommand::PeerShareStopped{SHARER});
    // Its last chunk came in the network thread's pass that read the stop.
    harness.handle(frame(1, false));
    harness.handle(sound(0));
    EXPECT_TRUE(harness.session().peers().empty());
    // The idle budget confirms that the late frame and sound left nothing behind to serve.
    EXPECT_EQ(harness.session().wait_budget(), 100ms);

    // The sharer's next share plays.
    harness.handle(ScreenCommand::PeerShareStarted{SHARER, 1280, 720});
    harness.handle(frame(0, true));
    EXPECT_TRUE(harness.session().peers().contains(SHARER));
}

// Sound packets come in quickly, so a broken output must not be opened again for each of them. A
// failed attempt starts a pause of 2 s, during which sound for that sharer is dropped.
TEST(ScreenWatching, FailingStreamOutputIsTriedOncePer2Seconds) {
    video::LogCapture log({"client::screen"});
    ScreenHarness harness;
    auto broken = testing::fake_speakers();
    broken.build_error = "device busy";
    harness.host->set_default_output(broken);
    harness.handle(frame(0, true));
    auto attempts = [&] {
        return log.count_starting_with("warning Failed to create stream audio decoder for peer 7");
    };

    struct Step {
        std::chrono::milliseconds after;
        std::size_t attempts;
    };
    // Added up, the packets arrive at 0, 20, 1920, 2020, 2040 and 4040 ms. Attempts are made at 0,
    // at 2020 and at 4040, since the pause counts from the last attempt and not from the last
    // packet. The log count is a running total.
    for (const Step step : {Step{0ms, 1}, Step{20ms, 1}, Step{1900ms, 1}, Step{100ms, 2},
                            Step{20ms, 2}, Step{2000ms, 3}}) {
        harness.clock.advance(step.after);
        harness.handle(sound(0));
        EXPECT_EQ(attempts(), step.attempts);
    }
    harness.host->set_default_output(testing::fake_speakers());
    harness.handle(sound(1));
    // The output works again, but the pause since the attempt at 4040 ms is still running, so no
    // new one is made. Exactly 2 s later it is.
    EXPECT_FALSE(harness.session().peers().at(SHARER).stream_audio);
    harness.clock.advance(2s);
    harness.handle(sound(2));
    EXPECT_TRUE(harness.session().peers().at(SHARER).stream_audio);
    EXPECT_TRUE(log.contains("info 🔊🎬 Started stream audio decoder for peer 7"));
}

// A share's own frames, decoded by the real decoder on the watching side.
TEST(ScreenWatching, DecodesAnotherSessionsShareWithTheRealDecoder) {
    ScreenHarness sharer;
    sharer.handle(ScreenCommand::StartShare{0, video::Quality::Q720p30});
    for (int i = 0; i < 6; ++i) {
        // Moves to the next deadline before each step, so that six steps give six captures.
        sharer.clock.advance(sharer.session().wait_budget());
        sharer.session().run_capture_step_if_due();
    }
    ScreenHarness viewer;
    // The decoder is opened by the first frame, so the real one has to be put in before any frame
    // is handled.
    viewer.services.open_decoder = ffmpeg_decoder();
    // What the UI saw of each picture; it keeps no picture, as the App keeps only the newest.
    struct Seen {
        std::uint32_t seq, width, height;
        std::size_t bytes;
        bool keyframe;
        SteadyInstant received_at, decoded_at;
    };
    std::vector<Seen> pictures;
    for (auto& sent : only<NetCommand::SendVideoFrame>(sharer.net_commands())) {
        const EncodedFrame& f = sent.frame;
        viewer.handle(
            ScreenCommand::IncomingFrame{f.data, SHARER, f.seq, f.width, f.height, f.keyframe});
        // The frame is received before the clock moves and decoded after it, which gives the exact
        // 33 ms checked below. The viewer's clock is separate from the sharer's.
        viewer.clock.advance(33ms);
        viewer.session().run_viewing_pass();
        for (const auto& event : only<ScreenEvent::Frame>(viewer.screen_events())) {
            const ViewerFrame& p = event.frame;
            pictures.push_back(
                {p.seq, p.width, p.height, p.rgba.size(), p.keyframe, p.received_at, p.decoded_at});
        }
    }
    // One picture per capture is required here: none may be held back by the codec or lost to the
    // limit on waiting pictures.
    ASSERT_EQ(pictures.size(), 6U);
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        const Seen& picture = pictures[i];
        EXPECT_EQ(picture.seq, i);
        EXPECT_EQ(picture.keyframe, i == 0);
        EXPECT_EQ(picture.width, 320U);
        EXPECT_EQ(picture.height, 180U);
        EXPECT_EQ(picture.bytes, 320U * 180 * 4);
        // Each frame waited the 33 ms the test let pass before the viewing pass.
        EXPECT_EQ(picture.decoded_at - picture.received_at, 33ms);
    }
}

}  // namespace
}  // namespace client
