/*
 * Pins down facts that the worker threads rely on but that could change without a compile error:
 * channel capacities, the number of alternatives in the message variants, and which of them are
 * dropped instead of waited for when a channel is full. Other tests push messages through real
 * channels to show the results of a full channel and of a vanished receiver. The rest check that
 * conversions from transport, protocol and configuration types carry their values over, scaled
 * where the units differ.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <variant>

#include "client/channels.hpp"
#include "client/config/engine_settings.hpp"
#include "client/waker.hpp"

namespace client {
namespace {

TEST(WorkerChannels, HaveTheirCapacities) {
    WorkerChannels channels = make_worker_channels();
    EXPECT_EQ(channels.net_rx.capacity(), 256U);
    EXPECT_EQ(channels.net_events.capacity(), 256U);
    EXPECT_EQ(channels.voice_rx.capacity(), 64U);
    EXPECT_EQ(channels.voice_events.capacity(), 32U);
    EXPECT_EQ(channels.screen_rx.capacity(), 256U);
    EXPECT_EQ(channels.screen_events.capacity(), 256U);
}

// A changed count is a prompt to look at the index sets expected below too: an alternative
// inserted in the middle shifts the indices of those after it.
TEST(WorkerMessages, HaveEveryVariant) {
    EXPECT_EQ(std::variant_size_v<NetCommand::Payload>, 15U);
    EXPECT_EQ(std::variant_size_v<NetEvent::Payload>, 19U);
    EXPECT_EQ(std::variant_size_v<VoiceCommand::Payload>, 16U);
    EXPECT_EQ(std::variant_size_v<VoiceEvent::Payload>, 4U);
    EXPECT_EQ(std::variant_size_v<ScreenCommand::Payload>, 13U);
    EXPECT_EQ(std::variant_size_v<ScreenEvent::Payload>, 6U);
}

// The indices of the alternatives that are try-sent.
template <typename Message>
std::set<std::size_t> try_sent() {
    std::set<std::size_t> indices;
    // The lambda exists to unpack I; the fold then visits the alternatives by index and inserts
    // those whose static `mode` is Try. Both branches are void so that the conditional has one
    // type.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((std::variant_alternative_t<I, typename Message::Payload>::mode == SendMode::Try
              ? void(indices.insert(I))
              : void()),
         ...);
    }
    (std::make_index_sequence<std::variant_size_v<typename Message::Payload>>());
    return indices;
}

TEST(WorkerMessages, MediaAndForwardedMessagesAreTheOnlyTrySends) {
    // SendVoice, SendVideoFrame, SendSystemAudio, RequestKeyframe.
    EXPECT_EQ(try_sent<NetCommand>(), (std::set<std::size_t>{4, 9, 10, 11}));
    // ReceiveVoice from the network thread.
    EXPECT_EQ(try_sent<VoiceCommand>(), (std::set<std::size_t>{13}));
    // IncomingFrame, PeerShareStarted, PeerShareStopped, IncomingSystemAudio,
    // KeyframeRequested, StreamFeedback, SessionEnded from the network thread.
    EXPECT_EQ(try_sent<ScreenCommand>(), (std::set<std::size_t>{2, 3, 4, 5, 9, 10, 12}));
    // Every event for the App waits for room; the five forwarded ones never reach it.
    EXPECT_EQ(try_sent<NetEvent>(), (std::set<std::size_t>{7, 15, 16, 17, 18}));
    EXPECT_TRUE(try_sent<VoiceEvent>().empty());
    // Decoded pictures only.
    EXPECT_EQ(try_sent<ScreenEvent>(), (std::set<std::size_t>{3}));
}

TEST(WorkerMessages, FullVoiceChannelLosesReceivedVoiceWithoutWaiting) {
    WorkerChannels channels = make_worker_channels();
    // Nothing receives during the test, so these sends fill the channel exactly.
    for (std::size_t i = 0; i < VOICE_COMMAND_CAPACITY; ++i) {
        ASSERT_EQ(send_message(channels.voice_tx,
                               VoiceCommand(VoiceCommand::ReceiveVoice{{{1, 2}, 7, 0, 0}})),
                  platform::SendStatus::Sent);
    }
    // One more send must report Full and return; if it waited for room, the test would hang, as no
    // other thread could make any.
    EXPECT_EQ(send_message(channels.voice_tx, VoiceCommand(VoiceCommand::ReceiveVoice{})),
              platform::SendStatus::Full);
    // Events for the App still flow meanwhile.
    EXPECT_EQ(send_event(channels.net_event_tx, NetEvent(NetEvent::Connected{}), Waker()),
              platform::SendStatus::Sent);
}

TEST(SendEvent, WakesExactlyOnceWhetherOrNotTheAppIsThere) {
    std::atomic<int> wakes{0};
    // Captures the counter by reference, which works because `wakes` is declared before the waker
    // and outlives it.
    const Waker waker([&] { ++wakes; });
    WorkerChannels channels = make_worker_channels();

    EXPECT_EQ(send_event(channels.voice_event_tx, VoiceEvent(VoiceEvent::Ready{}), waker),
              platform::SendStatus::Sent);
    EXPECT_EQ(wakes.load(), 1);

    { auto gone = std::move(channels.voice_events); }
    // The receiver has just been destroyed with `gone`, so the event is lost, yet the wake still
    // happens and the count goes to 2.
    EXPECT_EQ(send_event(channels.voice_event_tx, VoiceEvent(VoiceEvent::Speaking{true}), waker),
              platform::SendStatus::Disconnected);
    EXPECT_EQ(wakes.load(), 2);

    const Waker copy = waker;  // the workers' clones share the one function
    copy();
    EXPECT_EQ(wakes.load(), 3);
}

TEST(NetworkStats, ConvertsTheTransportFigures) {
    struct Case {
        transport::NetworkInfo info;
        NetworkStats stats;
    };
    // Seconds become milliseconds and a fraction a percentage; bytes per second become kilobits by
    // * 8 / 1000, so 12'500 gives 100.
    const Case cases[] = {
        {{0.0, 0.0, 0.0, 0.0}, {0.0, 0.0, 0.0, 0.0}},
        {{0.042, 0.015, 12'500.0, 250'000.0}, {42.0, 1.5, 100.0, 2'000.0}},
        {{1.5, 1.0, 1.0, 125.0}, {1'500.0, 100.0, 0.008, 1.0}},
    };
    for (const Case& c : cases) {
        const NetworkStats stats = network_stats_from(c.info);
        EXPECT_DOUBLE_EQ(stats.rtt_ms, c.stats.rtt_ms);
        EXPECT_DOUBLE_EQ(stats.loss_percent, c.stats.loss_percent);
        EXPECT_DOUBLE_EQ(stats.sent_kbps, c.stats.sent_kbps);
        EXPECT_DOUBLE_EQ(stats.received_kbps, c.stats.received_kbps);
    }
}

TEST(IncomingFrame, KeepsEveryFieldOfTheReassembledFrame) {
    // Width and height differ so that a swap would show, and 4'000'000'000 needs the full unsigned
    // 32-bit range, which a signed 32-bit field would not hold.
    protocol::ReassembledFrame frame{{9, 8, 7}, 0xABCDEF0123456789ULL, 4'000'000'000U, 4096, 2160,
                                     true};
    const ScreenCommand::IncomingFrame incoming = incoming_frame(frame);
    EXPECT_EQ(incoming.data, frame.data);
    EXPECT_EQ(incoming.sender, frame.sender);
    EXPECT_EQ(incoming.seq, frame.frame_seq);
    EXPECT_EQ(incoming.width, 4096U);
    EXPECT_EQ(incoming.height, 2160U);
    EXPECT_TRUE(incoming.keyframe);
}

TEST(EngineAudioSettings, TakesEveryValueFromTheSettings) {
    const audio::AudioSettings defaults =
        config::engine_audio_settings(config::default_settings().audio);
    EXPECT_FLOAT_EQ(defaults.gate_threshold, 0.005F);
    EXPECT_FALSE(defaults.input.device || defaults.output.device);

    // The five values all differ, so one copied from the wrong field fails a check.
    config::AudioSettings chosen{{"Mic 2", 1.75F}, {"Speakers", 0.25F}, 0.3F};
    const audio::AudioSettings engine = config::engine_audio_settings(chosen);
    EXPECT_EQ(engine.input.device, "Mic 2");
    // Exact comparison: the gain must come through unscaled.
    EXPECT_EQ(engine.input.gain, 1.75F);
    EXPECT_EQ(engine.output.device, "Speakers");
    EXPECT_EQ(engine.output.gain, 0.25F);
    EXPECT_EQ(engine.gate_threshold, 0.3F);
}

}  // namespace
}  // namespace client
