// Voice, video and stream-sound relay, viewer backpressure, feedback and statistics.

#include <gtest/gtest.h>

#include "protocol/media.hpp"
#include "protocol/video.hpp"
#include "relay_fixture.hpp"

namespace server::testing {
namespace {

namespace in = protocol::client;
namespace msg = protocol::server;
// The budget that set_queued_video() counts down from; the relay sees a queue only as the space
// missing from it.
constexpr std::uint64_t kVideoLimit = 10'485'760;

// Fills the payload with the low byte of the sequence number, so that packets differ and a
// comparison can tell which one was relayed.
transport::Bytes voice_packet(std::uint32_t sequence, std::size_t size = 40) {
    transport::Bytes payload(size, static_cast<std::uint8_t>(sequence));
    return *protocol::pack_voice_message(sequence, sequence * 480, payload);
}

// Builds one video chunk by hand. The second byte is the keyframe flag, and the next two are the
// chunk's index and the number of chunks in its frame.
transport::Bytes chunk(bool keyframe, std::uint8_t index = 0, std::uint8_t count = 1) {
    transport::Bytes bytes = {2,     static_cast<std::uint8_t>(keyframe ? 1 : 0),
                              index, count,
                              7,     0,
                              0,     0,
                              0x00,  0x05,
                              0xD0,  0x02};
    // Only a frame's last chunk may be short. Chunk 0 of 2 gets the full MAX_CHUNK_BYTES and chunk
    // 1 of 2 gets 100 bytes; a shorter chunk 0 would be dropped as malformed.
    bytes.resize(index + 1 == count ? 100 : protocol::MAX_CHUNK_BYTES, 0xAB);
    return bytes;
}

transport::Bytes stream_sound(std::uint32_t sequence) {
    transport::Bytes payload(60, 0x11);
    return *protocol::pack_system_audio_message(sequence, 20, 2, payload);
}

// Reads the sender id that the relay puts in front of a media packet: eight bytes, lowest first,
// so the loop runs from byte 7 down. Bytes 3, 1 and six zeros give 1 * 256 + 3 = 259. The packet
// must hold at least eight bytes.
std::uint64_t sender_of(const transport::Bytes& relayed) {
    std::uint64_t id = 0;
    for (int i = 7; i >= 0; --i) {
        id = (id << 8) | relayed[i];
    }
    return id;
}

class RelayMedia : public RelayFixture {
  protected:
    // Client 1 shares; the given clients watch it.
    void share_to(std::initializer_list<transport::ClientId> viewers) {
        send(1, in::StartShare{1280, 720});
        tick();
        for (const auto viewer : viewers) {
            send(viewer, in::Subscribe{1});
        }
        // The share had a tick of its own first, so the stream exists by the time the
        // subscriptions are handled.
        tick();
        advance(std::chrono::milliseconds(300));  // past the subscription's keyframe window
        control_for(1);
        for (const auto viewer : viewers) {
            control_for(viewer);
        }
        sink_->clear();
    }
    // Makes the viewer's video queue look this full by lowering the free space: 2'000'000 queued
    // leaves 8'485'760 available. The amount must not exceed kVideoLimit, or the unsigned
    // subtraction wraps to a huge free space.
    void set_queued_video(transport::ClientId viewer, std::uint64_t queued) {
        transport_->connection(viewer).available[protocol::CHANNEL_VIDEO] = kVideoLimit - queued;
    }
    // Counts and also empties the viewer's queue, so each call reports only what came since the
    // last one.
    std::size_t video_received(transport::ClientId viewer) {
        return media_for(viewer, protocol::CHANNEL_VIDEO).size();
    }
    // Takes the sharer's whole queue, so a second call without new requests gives 0.
    std::size_t keyframe_requests(transport::ClientId sharer) {
        return only<msg::KeyframeRequest>(control_for(sharer)).size();
    }
    // Clients 1 and 2, client 2 watching 1 and suspended by one delta chunk into a deep
    // video queue.
    void start_with_suspended_viewer() {
        start_with({1, 2});
        share_to({2});
        set_queued_video(2, 2'000'000);
        transport_->push(1, protocol::CHANNEL_VIDEO, chunk(false));
        // The chunk is withheld and counts as one suppressed. The keyframe request it causes stays
        // in client 1's queue for the test to check.
        tick();
    }
    // Moves the clock by a whole interval, so statistics are due at this tick whatever the time of
    // the last ones.
    void log_statistics_now() {
        advance(std::chrono::seconds(config_.logging.stats_interval_secs));
        tick();
    }
};

TEST_F(RelayMedia, VoiceReachesEveryoneButTheSenderAndTheDeafened) {
    config_.logging.stats_interval_secs = 30;
    start_with({1, 2, 3});
    send(3, in::VoiceState{false, true});
    // The deafened state gets its own tick, so that it is in force before the first voice packet
    // arrives.
    tick();
    for (std::uint32_t i = 0; i < 50; ++i) {
        transport_->push(1, protocol::CHANNEL_VOICE, voice_packet(i));
    }
    transport_->push(3, protocol::CHANNEL_VOICE, voice_packet(99));  // deafened still talks
    transport_->push(2, protocol::CHANNEL_VOICE, {2, 0, 1});         // too short
    tick();

    const auto to_b = media_for(2, protocol::CHANNEL_VOICE);
    // 50 packets from client 1 and one from client 3; the three-byte packet from client 2 itself
    // goes nowhere.
    ASSERT_EQ(to_b.size(), 51U);
    EXPECT_EQ(sender_of(to_b[0]), 1U);
    // The relay adds its eight-byte sender id and leaves the packet behind it unchanged.
    EXPECT_EQ(transport::Bytes(to_b[0].begin() + 8, to_b[0].end()), voice_packet(0));
    EXPECT_EQ(sender_of(to_b[50]), 3U);
    EXPECT_TRUE(media_for(3, protocol::CHANNEL_VOICE).empty());
    EXPECT_EQ(media_for(1, protocol::CHANNEL_VOICE).size(), 1U);

    log_statistics_now();
    // Bytes are counted per delivery: 51 packets to client 2 and one to client 1, each eight bytes
    // longer than it arrived. The line below counts packets instead: 50 + 1 + 1 malformed make 52
    // received, and 51 are forwarded however many listeners each had.
    const auto voice_bytes = 51 * (voice_packet(0).size() + 8) + (voice_packet(0).size() + 8);
    EXPECT_TRUE(logged(fmt::format("Voice — RX: 52, FWD: 51, relayed: {:.2f} MB",
                                   static_cast<double>(voice_bytes) / 1048576.0)));
    EXPECT_TRUE(logged("Voice — malformed drops: 1, deafened skips: 50"));
}

TEST_F(RelayMedia, MediaArrivalMovesLastMedia) {
    start_with({1});
    const auto before = relay_->last_media();
    advance(std::chrono::milliseconds(5));
    transport_->push(1, protocol::CHANNEL_VOICE, {0});  // malformed still counts as media
    tick();
    EXPECT_EQ(relay_->last_media(), now_);
    advance(std::chrono::milliseconds(5));
    tick();
    // This tick brought no media, so the time stays at the previous tick, five milliseconds back.
    EXPECT_EQ(relay_->last_media(), now_ - std::chrono::milliseconds(5));
    EXPECT_GT(relay_->last_media(), before);
}

TEST_F(RelayMedia, VideoGoesOnlyToViewersOfASharer) {
    start_with({1, 2, 3});
    transport_->push(2, protocol::CHANNEL_VIDEO, chunk(true));  // not sharing
    send(1, in::StartShare{1280, 720});
    tick();
    transport_->push(1, protocol::CHANNEL_VIDEO, chunk(true));  // nobody watching
    tick();
    send(2, in::Subscribe{1});
    tick();
    transport_->push(1, protocol::CHANNEL_VIDEO, chunk(true));
    auto short_middle = chunk(false, 0, 2);
    // One byte short of what a chunk that is not its frame's last must have, which is enough to
    // make it malformed.
    short_middle.resize(protocol::MAX_CHUNK_BYTES - 1);
    transport_->push(1, protocol::CHANNEL_VIDEO, short_middle);
    transport_->push(1, protocol::CHANNEL_SYSTEM_AUDIO, stream_sound(1));
    auto bad_sound = stream_sound(2);
    // Changes one header byte of a valid packet, so it is still counted as received but not
    // forwarded.
    bad_sound[1] = 3;
    transport_->push(1, protocol::CHANNEL_SYSTEM_AUDIO, bad_sound);
    tick();

    // This also takes the stream sound off client 2's queue, which is why the sound is checked
    // through the statistics line.
    const auto frames = media_for(2, protocol::CHANNEL_VIDEO);
    ASSERT_EQ(frames.size(), 1U);
    EXPECT_EQ(sender_of(frames[0]), 1U);
    EXPECT_EQ(transport::Bytes(frames[0].begin() + 8, frames[0].end()), chunk(true));
    EXPECT_EQ(media_for(3, protocol::CHANNEL_VIDEO).size(), 0U);

    log_statistics_now();
    // The four chunks are one from a client that is not sharing, one sent before anybody watched,
    // the good keyframe and the short one. One is forwarded, and each of the others falls under
    // its own drop reason in the next line. The relayed bytes are too few to show in two decimals.
    EXPECT_TRUE(logged("Video — chunks RX: 4, FWD: 1, keyframes: 1, relayed: 0.00 MB"));
    EXPECT_TRUE(logged("Video drops — no subs: 1, not sharing: 1, malformed: 1"));
    EXPECT_TRUE(logged("Streams active: 1, total subscribers: 1"));
    EXPECT_TRUE(logged("System audio — RX: 2, FWD: 1, relayed: 0.00 MB"));
}

TEST_F(RelayMedia, ViewerIsSuspendedOnlyAboveTheHighWaterMark) {
    start_with({1, 2, 3});
    share_to({2, 3});
    // The mark is strict: a queue of exactly 1'000'000 bytes still gets video, and one byte more
    // suspends the viewer.
    set_queued_video(2, 1'000'000);
    set_queued_video(3, 1'000'001);
    transport_->push(1, protocol::CHANNEL_VIDEO, chunk(true));
    tick();
    EXPECT_EQ(video_received(2), 1U);
    EXPECT_EQ(video_received(3), 0U);  // withheld although it starts a keyframe
    EXPECT_TRUE(
        logged("Viewer 3 can't keep up with 1's stream (1000001 bytes queued) — suspending deltas "
               "until next keyframe"));
    const auto requests = only<msg::KeyframeRequest>(control_for(1));
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].viewer, 3U);
}

TEST_F(RelayMedia, SuspendedViewerIsReleasedOnlyAtAKeyframeBelowTheClearMark) {
    start_with_suspended_viewer();
    ASSERT_EQ(keyframe_requests(1), 1U);

    // Deltas stay withheld however short the queue, and ask for nothing.
    set_queued_video(2, 0);
    // Gets past the limiter's window. Without this, zero requests below could mean that one was
    // refused and not that none was made.
    advance(std::chrono::milliseconds(300));
    transport_->push(1, protocol::CHANNEL_VIDEO, chunk(false));
    tick();
    EXPECT_EQ(video_received(2), 0U);
    EXPECT_EQ(keyframe_requests(1), 0U);

    // A keyframe at exactly the clear mark keeps it suspended and asks again.
    set_queued_video(2, 262'144);
    transport_->push(1, protocol::CHANNEL_VIDEO, chunk(true, 0, 2));
    transport_->push(1, protocol::CHANNEL_VIDEO, chunk(true, 1, 2));
    tick();
    EXPECT_EQ(video_received(2), 0U);
    EXPECT_EQ(keyframe_requests(1), 1U);

    // One byte less releases it at the keyframe's first chunk, and the rest follows.
    set_queued_video(2, 262'143);
    // Opens the window again, so the zero requests below show that a released viewer asks for
    // nothing.
    advance(std::chrono::milliseconds(300));
    transport_->push(1, protocol::CHANNEL_VIDEO, chunk(true, 0, 2));
    transport_->push(1, protocol::CHANNEL_VIDEO, chunk(true, 1, 2));
    transport_->push(1, protocol::CHANNEL_VIDEO, chunk(false));
    tick();
    EXPECT_EQ(video_received(2), 3U);
    EXPECT_EQ(keyframe_requests(1), 0U);
    EXPECT_TRUE(logged("Backpressure cleared for viewer 2 of 1"));

    log_statistics_now();
    // Suppressed are the delta that suspended the viewer, the delta at an empty queue and both
    // chunks of the withheld keyframe: 1 + 1 + 2 = 4. The viewer has been released by now, so the
    // first figure counts suspensions that happened, not viewers still waiting.
    EXPECT_TRUE(logged("Video backpressure — viewers suspended: 1, chunks suppressed: 4"));
    // Seven received chunks are the four suppressed and the three passed on. Of the two keyframes
    // only one is counted, and once, though it had two chunks.
    EXPECT_TRUE(logged("Video — chunks RX: 7, FWD: 3, keyframes: 1, relayed: 0.00 MB"));
}

TEST_F(RelayMedia, SuspendedViewerMissingAKeyframeStartWaitsForTheNext) {
    start_with_suspended_viewer();
    // With an empty queue only the missing first chunk can keep the viewer suspended. Releasing it
    // here would hand it a keyframe that it cannot put together.
    set_queued_video(2, 0);
    transport_->push(1, protocol::CHANNEL_VIDEO, chunk(true, 1, 2));  // first chunk lost
    tick();
    EXPECT_EQ(video_received(2), 0U);
}

TEST_F(RelayMedia, SlowViewerDoesNotHoldBackAFastOneAndLimiterKeepsOneRequest) {
    start_with({1, 2, 3, 4});
    share_to({2, 3, 4});
    set_queued_video(3, 1'500'000);
    set_queued_video(4, 1'500'000);
    for (int i = 0; i < 5; ++i) {
        transport_->push(1, protocol::CHANNEL_VIDEO, chunk(false));
    }
    transport_->push(1, protocol::CHANNEL_SYSTEM_AUDIO, stream_sound(1));
    tick();
    EXPECT_EQ(video_received(2), 5U);
    // Stream sound ignores suspension.
    EXPECT_EQ(media_for(3, protocol::CHANNEL_SYSTEM_AUDIO).size(), 1U);
    // Both slow viewers asked for a keyframe in the same tick: one request gets through.
    EXPECT_EQ(keyframe_requests(1), 1U);

    log_statistics_now();
    // Five deltas withheld from each of the two slow viewers make 10.
    EXPECT_TRUE(logged("Video backpressure — viewers suspended: 2, chunks suppressed: 10"));
    // Includes the subscriptions made in share_to(): three requests in one tick, one forwarded and
    // two refused. The two suspensions then add one forwarded and one refused, giving 2 and 3.
    EXPECT_TRUE(logged("Keyframe requests — forwarded: 2, rate-limited: 3"));
    // A chunk counts as forwarded when at least one viewer got it, so the two slow viewers do not
    // lower the figure.
    EXPECT_TRUE(logged("Video — chunks RX: 5, FWD: 5, keyframes: 0, relayed: 0.00 MB"));
}

TEST_F(RelayMedia, StopShareClearsSuspensions) {
    start_with_suspended_viewer();
    ASSERT_EQ(keyframe_requests(1), 1U);
    // Stop, restart and subscribe are all handled in one tick, with the clock standing still since
    // the suspension. The window that the suspension used would refuse the new request if it
    // outlived the share.
    send(1, in::StopShare{});
    send(1, in::StartShare{1280, 720});
    send(2, in::Subscribe{1});
    tick();
    EXPECT_EQ(keyframe_requests(1), 1U);  // a fresh limiter window
    set_queued_video(2, 0);
    // A delta is withheld from a suspended viewer even when its queue is empty, so its arrival
    // shows that the suspension did not carry over to the new share.
    transport_->push(1, protocol::CHANNEL_VIDEO, chunk(false));
    tick();
    EXPECT_EQ(video_received(2), 1U);
}

TEST_F(RelayMedia, StreamFeedbackCarriesTheWorstFiguresOnceASecond) {
    start_with({1, 2, 3, 4, 5});
    share_to({2, 3, 4});
    const std::vector<std::pair<double, double>> figures = {
        {0.01, 0.030}, {0.20, 0.012}, {0.05, 0.080}};
    for (std::size_t i = 0; i < figures.size(); ++i) {
        // Viewers 2, 3 and 4 get the three rows in turn.
        auto& info = *transport_->connection(2 + i).info;
        info.packet_loss = figures[i].first;
        info.rtt_seconds = figures[i].second;
    }
    send(5, in::StartShare{1280, 720});  // a sharer without viewers gets nothing
    advance(std::chrono::seconds(1));
    tick();
    const auto feedback = only<msg::StreamFeedback>(control_for(1));
    ASSERT_EQ(feedback.size(), 1U);
    // The worst loss and the worst round trip are picked separately: 0.20 comes from viewer 3 and
    // 0.080 seconds, reported as 80 ms, from viewer 4. No single viewer has both.
    EXPECT_FLOAT_EQ(feedback[0].loss, 0.20F);
    EXPECT_FLOAT_EQ(feedback[0].rtt_ms, 80.0F);
    EXPECT_EQ(feedback[0].viewers, 3U);
    EXPECT_TRUE(only<msg::StreamFeedback>(control_for(5)).empty());

    // One millisecond short of a second gives no feedback; the last millisecond brings exactly
    // one.
    advance(std::chrono::milliseconds(999));
    tick();
    EXPECT_TRUE(only<msg::StreamFeedback>(control_for(1)).empty());
    advance(std::chrono::milliseconds(1));
    tick();
    EXPECT_EQ(only<msg::StreamFeedback>(control_for(1)).size(), 1U);
}

TEST_F(RelayMedia, ControlPressureIsReportedBelowAQuarterFree) {
    start_with({1, 2});
    // A quarter of 5242880 is 1310720. Client 1 is one byte below it and is reported, while client
    // 2 sits exactly on it and is not.
    transport_->connection(1).available[protocol::CHANNEL_CONTROL] = 1'310'719;
    transport_->connection(2).available[protocol::CHANNEL_CONTROL] = 1'310'720;
    advance(std::chrono::seconds(1));
    tick();
    EXPECT_TRUE(
        logged("CHANNEL PRESSURE: user1 (1) control channel at 75% (1310719 bytes remaining of "
               "5242880)"));
    EXPECT_EQ(lines_with("CHANNEL PRESSURE").size(), 1U);
}

TEST_F(RelayMedia, StatisticsOfAQuietServerAndTotalsSinceStart) {
    config_.server.name = "Quiet";
    config_.logging.stats_interval_secs = 30;
    start_with({1});
    auto& info = *transport_->connection(1).info;
    // Round trip in seconds, loss as a fraction, then sent and received bytes per second: 1000
    // bytes are 8 kbit, so the line shows 8 and 16 kbit/s.
    info = {0.012, 0.015, 1000.0, 2000.0};
    log_statistics_now();
    const auto lines = sink_->lines();
    std::vector<std::string> texts;
    for (const auto& line : lines) {
        texts.push_back(line.text);
    }
    // The whole block is compared, which also shows that a server without media logs no voice,
    // video or stream lines.
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "=== Quiet Statistics ===", "Connected clients: 1", "Text messages: 0",
                         "Control data sent: 0.00 MB, received: 0.00 MB",
                         "  user1 (1): rtt 12 ms, loss 1.5%, tx 8 kbit/s, rx 16 kbit/s"}));

    send(1, in::Chat{"one"});
    tick();
    advance(std::chrono::seconds(29));
    tick();
    EXPECT_EQ(lines_with("Text messages").size(), 1U);  // not due yet
    // Handled in the same tick that logs the statistics, and already counted there. An active
    // stream brings in the video line even with all its figures at zero.
    send(1, in::StartShare{1280, 720});
    advance(std::chrono::seconds(1));
    tick();
    EXPECT_TRUE(logged("Text messages: 1"));
    EXPECT_TRUE(logged("Streams active: 1, total subscribers: 0"));
    EXPECT_TRUE(logged("Video — chunks RX: 0, FWD: 0, keyframes: 0, relayed: 0.00 MB"));
}

TEST_F(RelayMedia, StatisticsEveryTickWithAZeroInterval) {
    config_.logging.stats_interval_secs = 0;
    start_with({1});
    // The ticks inside start_with() log statistics too, but the sink is cleared at its end, so
    // just these two count.
    tick();
    tick();
    EXPECT_EQ(lines_with("Statistics ===").size(), 2U);
}

}  // namespace
}  // namespace server::testing
