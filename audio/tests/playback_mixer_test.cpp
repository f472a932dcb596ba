// The voice mix: priming and fade-in, talker normalisation, mute, deafen, notifications,
// the limiters, over-full trimming, starvation tails, the end of a talk spurt and idle removal.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "audio/output/mixer.hpp"

namespace {

using audio::DecodedFrame;
using audio::PeerVolume;
using audio::PeerVolumeTable;
using audio::Sound;
using audio::output::Mixer;
using audio::output::NotificationSounds;
using audio::transport::Clock;
using std::chrono::milliseconds;

using Frame = std::array<float, 480>;

// Drives the mixer on a clock that stands still unless a test moves it. Decoded frames go in
// through feed, which hands them to the mixer's intake, and leave through mix, which pulls one
// 480-sample frame (10 ms at 48 kHz) of summed output. The mixer's tick is called separately, and
// it is there that concealed frames and underruns turn into a higher jitter target. The fixture
// holds the volume table, time and timestamp that these calls share, so a test sets them first and
// then feeds, mixes and ticks in the order it wants to check.
struct Fixture {
    explicit Fixture(NotificationSounds sounds = {}) : mixer(std::move(sounds)) {}

    Mixer mixer;
    PeerVolumeTable volumes;
    Clock::time_point now = Clock::now();
    // Not advanced by feed. Tests that need contiguous audio add 480 per frame themselves; the
    // others send repeated frames with the same timestamp.
    std::uint32_t timestamp = 0;

    // Stamps the frame with the fixture's current time as its arrival, so moving now afterwards
    // makes the queued audio older. The constant sample value lets a test read a gain straight off
    // the output.
    void feed(std::uint64_t peer, float value, std::size_t samples = 480, bool plc = false) {
        DecodedFrame frame;
        frame.pcm.assign(samples, value);
        frame.peer = peer;
        frame.timestamp = timestamp;
        frame.received_at = now;
        frame.plc = plc;
        mixer.intake(frame, volumes, now);
    }
    // Raises the jitter target by 5 ms per concealed frame of a helper peer, one tick per 40 ms.
    void raise_target_to(float ms) {
        // The 0.05 slack ends the loop when rounding leaves the target a hair short. A remainder
        // that small rounds to zero frames below, so without the slack the loop could tick forever
        // without raising anything. From 10 to 80 ms it feeds 8 frames and ticks, then 6 frames
        // and ticks.
        while (mixer.target().target_ms() + 0.05f < ms) {
            float step = std::min(ms - mixer.target().target_ms(), 40.0f);
            for (int i = 0; i < static_cast<int>(std::lround(step / 5.0f)); ++i) {
                feed(kTargetRaiser, 0.0f, 480, true);
            }
            mixer.tick(now);
        }
    }
    // A peer id of its own keeps the helper's frames out of the queues whose sizes the tests
    // check. Its samples are zero, so they add nothing to the output.
    static constexpr std::uint64_t kTargetRaiser = 1000;
    Frame mix(bool deafened = false, float volume = 1.0f) {
        Frame out{};
        mixer.mix(out, volumes, deafened, volume, now);
        return out;
    }
};

// Takes absolute values, so negative samples count as sound too.
float peak(const Frame& frame) {
    float p = 0.0f;
    for (float s : frame) {
        p = std::max(p, std::fabs(s));
    }
    return p;
}

TEST(PlaybackMixer, FirstFramePlaysAtOnceWithAFadeIn) {
    Fixture f;
    f.feed(1, 0.2f);
    Frame out = f.mix();
    // The fade-in is linear over 144 samples (3 ms): sample i is scaled by (i + 1) / 144, giving
    // 1/144 at the start, one half at index 71 and full level from index 143.
    EXPECT_NEAR(out[0], 0.2f / 144, 1e-5f);
    EXPECT_NEAR(out[71], 0.2f * 72 / 144, 1e-4f);
    EXPECT_NEAR(out[143], 0.2f, 1e-4f);
    EXPECT_NEAR(out[300], 0.2f, 1e-4f);
    EXPECT_EQ(f.mixer.peer(1)->samples.size(), 0u);
}

TEST(PlaybackMixer, TalkerNormalisationGains) {
    // Indexed by talkers - 1. One or two talkers keep full gain; beyond that the gain is 1 /
    // sqrt(talkers - 1), so four talkers get 1 / sqrt(3).
    const float expected[] = {1.0f, 1.0f, 1.0f / std::sqrt(2.0f), 1.0f / std::sqrt(3.0f)};
    for (int talkers = 1; talkers <= 4; ++talkers) {
        SCOPED_TRACE(talkers);
        Fixture f;
        // The gain closes a quarter of the remaining gap per frame, so after 80 frames about
        // 0.75^80 of it is left, far below the tolerance.
        for (int frame = 0; frame < 80; ++frame) {
            for (int peer = 0; peer < talkers; ++peer) {
                f.feed(static_cast<std::uint64_t>(peer), 0.05f);
            }
            f.feed(99, 0.0005f);  // below the talking level: never counted
            f.mix();
        }
        EXPECT_NEAR(f.mixer.normalisation_gain(), expected[talkers - 1], 1e-4f);
    }
}

TEST(PlaybackMixer, NormalisationMovesAQuarterOfTheWayPerFrame) {
    Fixture f;
    for (int peer = 0; peer < 3; ++peer) {
        f.feed(static_cast<std::uint64_t>(peer), 0.05f);
    }
    f.mix();
    float wanted = 1.0f / std::sqrt(2.0f);
    // Starting from 1.0 towards 0.7071, one frame ends at 1 - 0.2929 * 0.25, about 0.9268.
    EXPECT_NEAR(f.mixer.normalisation_gain(), 1.0f + (wanted - 1.0f) * 0.25f, 1e-6f);
}

TEST(PlaybackMixer, MutedPeerIsSilentAndItsQueueStaysEmpty) {
    Fixture f;
    f.feed(1, 0.2f);
    f.feed(1, 0.2f);
    // Muted after two frames are already queued, so the next mix has to throw away all 960
    // samples. Playing silently at the normal pace would leave 480 behind.
    f.volumes.set(1, PeerVolume{1.0f, true});
    EXPECT_EQ(peak(f.mix()), 0.0f);
    EXPECT_EQ(f.mixer.peer(1)->samples.size(), 0u);
    f.feed(1, 0.2f);
    EXPECT_EQ(f.mixer.peer(1)->samples.size(), 0u) << "a muted peer's frames are discarded";
    EXPECT_EQ(peak(f.mix()), 0.0f);

    f.volumes.set(1, PeerVolume{1.0f, false});
    f.feed(1, 0.2f);
    EXPECT_GT(peak(f.mix()), 0.1f) << "unmuting resumes with the next frames";
}

TEST(PlaybackMixer, PeerVolumeScalesAndNonFiniteVolumesAreIgnored) {
    struct Case {
        float peer_volume;
        float master_volume;
        float expected;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // A NaN or infinite factor counts as 1.0, for the peer and the master volume separately. The
    // last case has both bad at once and still expects the plain 0.2.
    const Case cases[] = {
        {0.5f, 1.0f, 0.1f}, {1.0f, 0.5f, 0.1f}, {nan, 1.0f, 0.2f}, {inf, nan, 0.2f}};
    for (const Case& c : cases) {
        Fixture f;
        f.volumes.set(1, PeerVolume{c.peer_volume, false});
        f.feed(1, 0.2f);
        f.feed(1, 0.2f);
        f.mix(false, c.master_volume);
        // Measured in the second frame, as the first one carries the fade-in.
        Frame out = f.mix(false, c.master_volume);
        EXPECT_NEAR(out[200], c.expected, 1e-3f) << c.peer_volume << " " << c.master_volume;
    }
}

TEST(PlaybackMixer, DeafenSilencesPeersButNotNotifications) {
    NotificationSounds sounds;
    sounds.join.assign(1000, 0.25f);
    Fixture f(sounds);
    f.feed(1, 0.2f);
    EXPECT_EQ(peak(f.mix(true)), 0.0f);
    f.feed(1, 0.2f);
    f.mixer.play(Sound::UserJoined);
    Frame out = f.mix(true, 0.5f);
    // The queued voice would add 0.2 * 0.5 on top; exactly 0.25 * 0.5 shows that it is left out.
    EXPECT_NEAR(out[100], 0.125f, 1e-3f) << "the notification alone, at master volume";
}

TEST(PlaybackMixer, NotificationsReplaceEachOtherAndEmptyOnesAreIgnored) {
    NotificationSounds sounds;
    // 1200 samples are two and a half frames, so the join sound still has 720 samples to go when
    // the leave sound replaces it. A level of 0.3 instead of 0.4 then shows that the two are not
    // summed.
    sounds.join.assign(1200, 0.1f);
    sounds.leave.assign(500, 0.3f);
    Fixture f(sounds);
    f.mixer.play(Sound::UserJoined);
    f.mix();
    f.mixer.play(Sound::UserLeft);  // cuts the join sound off
    Frame first = f.mix();
    EXPECT_NEAR(first[10], 0.3f, 1e-3f);
    Frame second = f.mix();
    EXPECT_NEAR(second[10], 0.3f, 1e-3f);
    // The 500 samples fill one frame and the first 20 samples of the next, so index 10 still
    // carries sound and index 30 does not.
    EXPECT_EQ(second[30], 0.0f) << "500 samples, then the end";
    EXPECT_FALSE(f.mixer.notification_playing());

    f.mixer.play(Sound::UserChat);  // failed to load: nothing plays
    EXPECT_FALSE(f.mixer.notification_playing());
    f.mixer.play(Sound::UserLeft);
    f.mix();
    f.mixer.play(Sound::UserLeft);
    EXPECT_NEAR(f.mix()[10], 0.3f, 1e-3f) << "restarts from the beginning";
}

TEST(PlaybackMixer, FullScaleIsLimited) {
    NotificationSounds sounds;
    // 48000 samples last exactly the 100 frames of the loop, so the notification is still sounding
    // in the last one.
    sounds.join.assign(48000, 1.0f);
    Fixture f(sounds);
    f.mixer.play(Sound::UserJoined);
    float worst = 0.0f;
    Frame last{};
    for (int frame = 0; frame < 100; ++frame) {
        for (std::uint64_t peer = 0; peer < 4; ++peer) {
            // The voices flip sign at every frame boundary, the largest jump full-scale input can
            // make, while the master volume doubles the level as well.
            f.feed(peer, (frame % 2) ? 1.0f : -1.0f);
        }
        last = f.mix(false, 2.0f);
        // Tracks the whole run, so an overshoot in the first frames, before the gain has settled,
        // also counts against the 0.99 bound. The last frame shows the level it settles at.
        worst = std::max(worst, peak(last));
    }
    EXPECT_LE(worst, 0.99f);
    EXPECT_NEAR(peak(last), 0.4f, 0.05f);
}

TEST(PlaybackMixer, StarvedPeerLeavesADecayingTailThenPrimesAgain) {
    Fixture f;
    f.feed(1, 0.2f);
    f.mix();
    Frame tail = f.mix();
    float last = 0.2f;
    // With the queue empty, the last sample is multiplied by 0.95 per sample for 96 samples (2
    // ms): 0.2 becomes 0.19 at index 0 and about 0.0015 at index 95. From there the output is
    // zero.
    EXPECT_NEAR(tail[0], last * 0.95f, 1e-4f);
    EXPECT_NEAR(tail[95], last * std::pow(0.95f, 96.0f), 1e-4f);
    EXPECT_EQ(tail[96], 0.0f);
    const auto* buffer = f.mixer.peer(1);
    EXPECT_TRUE(buffer->priming);
    EXPECT_FALSE(buffer->active);
    EXPECT_TRUE(buffer->starved_at.has_value());
    EXPECT_EQ(peak(f.mix()), 0.0f) << "the tail is played once";

    // The next contiguous frame soon after is an underrun: +10 ms and a floor on the next tick.
    f.timestamp += 480;
    // Timestamp 480 directly follows the first frame's 0 and the gap is 20 ms, so the mixer treats
    // the silence as a late packet and not as the end of speech. The target goes from 10 to 20 ms.
    f.now += milliseconds(20);
    f.feed(1, 0.2f);
    f.mixer.tick(f.now);
    EXPECT_NEAR(f.mixer.target().target_ms(), 20.0f, 0.05f);
    EXPECT_NEAR(f.mixer.target().floor_ms(), 15.0f, 0.05f);
}

TEST(PlaybackMixer, PrimingBufferStartsOnceItsNewestAudioHasWaitedTheTarget) {
    struct Case {
        float target_ms;
        std::size_t queued_frames;
        int waited_ms;
        bool plays;
    };
    // Playback starts when the queue holds min(target, 60 ms), or when queued time plus waited
    // time reaches the target. With an 80 ms target and two frames, 20 + 50 ms is still short and
    // 20 + 60 ms is enough.
    const Case cases[] = {
        {40, 4, 0, true},   // the priming depth is reached
        {40, 3, 0, false},  // short of it, just arrived
        {40, 3, 9, false},
        {40, 3, 10, true},  // 30 ms queued + 10 ms waited: the newest audio
                            // would play late
        {40, 1, 20, false},
        {40, 1, 30, true},
        {80, 6, 0, true},  // the depth is at most 60 ms
        {80, 2, 50, false},
        {80, 2, 60, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.target_ms << " ms target, " << c.queued_frames
                                          << " frames, " << c.waited_ms << " ms waited");
        Fixture f;
        // Done before peer 1 has any audio, as the target has to be in place when its priming is
        // judged.
        f.raise_target_to(c.target_ms);
        ASSERT_NEAR(f.mixer.target().target_ms(), c.target_ms, 0.05f);
        for (std::size_t i = 0; i < c.queued_frames; ++i) {
            f.feed(1, 0.1f);
            f.timestamp += 480;
        }
        // The clock moves after the last feed, so waited_ms is the age of the newest frame.
        f.now += milliseconds(c.waited_ms);
        f.mix();
        EXPECT_EQ(!f.mixer.peer(1)->priming, c.plays);
        // A buffer that starts gives up one frame of 480 samples to this mix; one still priming
        // keeps everything it holds.
        EXPECT_EQ(f.mixer.peer(1)->samples.size(), (c.queued_frames - (c.plays ? 1 : 0)) * 480);
    }
}

// A talk spurt that loses packets (the target rises), whose last frames arrive late after
// the queue ran dry, then 3 s without packets, then a second spurt. The device asks for one
// frame every 10 ms; the first spurt is positive, the second negative.
TEST(PlaybackMixer, EndOfATalkSpurtIsNotHeldUntilTheNextOne) {
    Fixture f;
    const Clock::time_point start = f.now;
    auto at = [start](int ms) { return start + milliseconds(ms); };
    // Sets the clock and the timestamp from absolute positions, so arrival time and media time can
    // drift apart as they do on a network.
    auto feed_at = [&f, &at](int ms, std::uint32_t frame, float value, bool plc = false) {
        f.now = at(ms);
        f.timestamp = frame * 480;
        f.feed(1, value, 480, plc);
    };
    // One entry per 10 ms slot, listing the frame numbers that arrive in it and whether they are
    // concealed.
    std::vector<std::vector<std::pair<std::uint32_t, bool>>> arrivals(4600 / 10);
    for (std::uint32_t frame = 0; frame < 97; ++frame) {
        // Frames 20, 30, 40, 50, 60 and 70 are lost. Each is entered one slot late but ahead of
        // that slot's own frame, so timestamps still rise.
        bool lost = frame >= 20 && frame <= 70 && frame % 10 == 0;
        if (lost) {
            arrivals[frame + 1].push_back({frame, true});  // concealed with the next packet
        } else {
            arrivals[frame].push_back({frame, false});
        }
    }
    // Slots 97 and 98 stay empty, and then three frames land together in slot 99.
    for (std::uint32_t frame = 97; frame < 100; ++frame) {
        arrivals[99].push_back({frame, false});  // 20 ms late, after the queue ran dry
    }
    const int last_arrival_ms = 990;
    for (std::uint32_t frame = 400; frame < 450; ++frame) {
        arrivals[frame].push_back({frame, false});
    }

    int last_first_spurt_ms = -1;
    float target_then_ms = 0.0f;
    float target_at_end_ms = 0.0f;
    int first_second_spurt_ms = -1;
    for (std::size_t slot = 0; slot < arrivals.size(); ++slot) {
        int ms = static_cast<int>(slot) * 10;
        for (auto [frame, plc] : arrivals[slot]) {
            feed_at(ms, frame, frame < 400 ? 0.1f : -0.1f, plc);
        }
        f.now = at(ms);
        // Within a slot the order is arrivals, mix, tick, so a target raised by this slot's losses
        // takes effect from the next mix.
        Frame out = f.mix();
        if (std::any_of(out.begin(), out.end(), [](float s) { return s > 1e-6f; })) {
            // Overwritten at every slot with positive sound, so it ends as the last one, paired
            // with the target in force at that moment.
            last_first_spurt_ms = ms;
            target_then_ms = f.mixer.target().target_ms();
        }
        if (first_second_spurt_ms < 0 &&
            std::any_of(out.begin(), out.end(), [](float s) { return s < -1e-6f; })) {
            first_second_spurt_ms = ms;
        }
        f.mixer.tick(f.now);
        if (ms == last_arrival_ms) {
            target_at_end_ms = f.mixer.target().target_ms();
        }
    }
    // Three held frames are 30 ms, which a target of 40 ms or more does not release by depth.
    // Without this precondition the test would pass without exercising the wait.
    ASSERT_GE(target_at_end_ms, 40.0f) << "the losses raise the target above the held audio";
    // The held frames must start once they have waited out the target. With a 40 ms target the
    // last positive sound may come no later than 990 + 40 + 20 = 1050 ms.
    EXPECT_LE(static_cast<float>(last_first_spurt_ms),
              static_cast<float>(last_arrival_ms) + target_then_ms + 20.0f);
    EXPECT_GE(first_second_spurt_ms, 4000);
    // Frame 400 arrives at 4000 ms, and priming may add at most its 60 ms cap.
    EXPECT_LE(first_second_spurt_ms, 4000 + 60);
}

TEST(PlaybackMixer, OverfullQueueIsTrimmedAfterElevenFrames) {
    Fixture f;
    // 100 ms queued; the threshold is target (10 ms) + 40 ms = 2400 samples.
    for (int i = 0; i < 10; ++i) {
        f.feed(1, 0.1f);
    }
    // Keep the queue level: one frame in per frame out.
    for (int frame = 1; frame <= 10; ++frame) {
        f.feed(1, 0.1f);
        f.mix();
        EXPECT_EQ(f.mixer.peer(1)->samples.size(), 4800u) << frame;
    }
    f.feed(1, 0.1f);
    f.mix();
    // The trim removes half of the excess over the threshold, 1200 of 2400 samples, leaving 3600.
    // The queue comes down in steps instead of one large cut.
    EXPECT_EQ(f.mixer.peer(1)->samples.size(), 4800u - (4800u - 2400u) / 2);
    EXPECT_EQ(f.mixer.peer(1)->overfill_count, 11u);
}

TEST(PlaybackMixer, TickPublishesFiguresAndRemovesIdlePeers) {
    Fixture f;
    f.feed(1, 0.1f, 960);
    f.feed(2, 0.1f, 480);
    auto figures = f.mixer.tick(f.now);
    // Peer 1 holds 20 ms and peer 2 holds 10 ms; the published figure is their average.
    EXPECT_EQ(figures.jitter_ms, 15u);
    EXPECT_EQ(figures.jitter_target_ms, 10u);
    // Three mixes drain both queues, as peer 1 holds two frames' worth.
    f.mix();
    f.mix();
    f.mix();
    f.mixer.tick(f.now + std::chrono::seconds(29));
    EXPECT_EQ(f.mixer.peer_count(), 2u);
    // The limit is inclusive: 29 s after the last frame a peer is kept, at exactly 30 s it is
    // removed.
    f.mixer.tick(f.now + std::chrono::seconds(30));
    EXPECT_EQ(f.mixer.peer_count(), 0u);
    EXPECT_EQ(f.mixer.tick(f.now + std::chrono::seconds(30)).jitter_ms, 0u);
}

TEST(PlaybackMixer, ConcealedFramesRaiseTheTargetOnTheNextTick) {
    Fixture f;
    DecodedFrame frame;
    frame.pcm.assign(480, 0.1f);
    frame.peer = 1;
    frame.plc = true;
    f.mixer.intake(frame, f.volumes, f.now);
    f.mixer.tick(f.now);
    // One concealed frame adds 5 ms to the initial 10 ms.
    EXPECT_NEAR(f.mixer.target().target_ms(), 15.0f, 0.05f);
}

}  // namespace
