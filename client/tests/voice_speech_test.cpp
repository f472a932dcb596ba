// The voice thread with sound on the microphone of a scripted host, through the real
// engine: own voice to the network thread, speaking reports and their order, the microphone
// test, mute and stop, the meters, and deafen across an output-device change.

#include <future>

#include "voice_fixture.hpp"

namespace voice_test {
namespace {

class Speech : public VoiceFixture {
  protected:
    // Starts an engine on speech and runs passes until the speaking report is true; the
    // network channel is emptied into `sent` as the network thread would.
    void start_talking() {
        mic = Mic::Speech;
        make_session();
        command(start());
        ASSERT_TRUE(pass_until([&] {
            keep_net();
            return session->reported_speaking();
        })) << "the engine never detected the speech";
        keep_net();
    }

    void keep_net() {
        for (NetCommand& c : take_net()) {
            sent.push_back(std::move(c));
        }
    }

    std::vector<bool> speaking_events() {
        std::vector<bool> seen;
        for (VoiceEvent& event : take_events()) {
            if (auto* speaking = std::get_if<VoiceEvent::Speaking>(&event.payload)) {
                seen.push_back(speaking->speaking);
            }
        }
        return seen;
    }

    std::vector<bool> set_speaking_sent() {
        std::vector<bool> seen;
        for (auto& c : alternatives<NetCommand::SetSpeaking>(std::exchange(sent, {}))) {
            seen.push_back(c.speaking);
        }
        return seen;
    }

    std::vector<NetCommand> sent;
};

TEST_F(Speech, OwnVoiceGoesToTheNetworkThreadUnderTheClientId) {
    start_talking();
    sent.clear();
    run_passes_for(300ms);
    auto voice = alternatives<NetCommand::SendVoice>(take_net());
    ASSERT_GE(voice.size(), 10U);
    for (std::size_t i = 0; i < voice.size(); ++i) {
        EXPECT_EQ(voice[i].packet.peer, kOwnId);
        EXPECT_FALSE(voice[i].packet.data.empty());
        if (i > 0) {
            EXPECT_EQ(voice[i].packet.seq, voice[i - 1].packet.seq + 1) << "queue order kept";
        }
    }
}

TEST_F(Speech, OwnVoiceIsDroppedWhileTheNetworkChannelIsFull) {
    // A steady tone is voice to the encoder but not speech: packets flow, no speaking report
    // would wait for room.
    mic = Mic::Tone;
    make_session(4);
    command(start());
    ASSERT_TRUE(
        pass_until([&] { return !alternatives<NetCommand::SendVoice>(take_net()).empty(); }));
    take_net();
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(net_tx->try_send(NetCommand{NetCommand::Disconnect{}}),
                  platform::SendStatus::Sent);
    }
    auto passes = std::async(std::launch::async, [&] { run_passes_for(300ms); });
    if (passes.wait_for(10s) != std::future_status::ready) {
        take_net();  // lets the pass go on, so that the test can end
        passes.wait();
        FAIL() << "a pass waited on the full network channel";
    }
    auto left = take_net();
    EXPECT_EQ(left.size(), 4U);
    EXPECT_TRUE(alternatives<NetCommand::SendVoice>(std::move(left)).empty());
    EXPECT_FALSE(session->reported_speaking());
    // Room again: the voice flows on.
    EXPECT_TRUE(
        pass_until([&] { return !alternatives<NetCommand::SendVoice>(take_net()).empty(); }));
}

// Records, at each wake, whether the event it follows is already queued.
class SpeakingOrder : public Speech {
  protected:
    void on_wake() override {
        events_at_wake.push_back(events->size());
        Speech::on_wake();
    }
    std::vector<std::size_t> events_at_wake;
};

TEST_F(SpeakingOrder, SetSpeakingThenTheEventThenTheWake) {
    mic = Mic::Speech;
    make_session(256, 1);
    command(start());
    ASSERT_EQ(wakes.load(), 1);  // Ready, left in the full event channel
    auto passes = std::async(std::launch::async, [&] {
        return pass_until([&] { return session->reported_speaking(); });
    });
    bool set_speaking = false;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!set_speaking && std::chrono::steady_clock::now() < deadline) {
        auto got = net_rx->recv_timeout(10ms);
        set_speaking = got && std::holds_alternative<NetCommand::SetSpeaking>(got->payload);
    }
    ASSERT_TRUE(set_speaking);
    // The event waits for room: no wake yet.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(wakes.load(), 1);
    auto ready = events->try_recv();
    ASSERT_TRUE(ready);
    EXPECT_TRUE(std::holds_alternative<VoiceEvent::Ready>(ready->payload));
    ASSERT_TRUE(passes.get());
    EXPECT_EQ(speaking_events(), std::vector<bool>{true});
    EXPECT_EQ(wakes.load(), 2);
    EXPECT_EQ(events_at_wake, (std::vector<std::size_t>{1, 1})) << "each wake follows its event";
}

TEST_F(Speech, MicrophoneTestSendsNothingAndReportsNotSpeaking) {
    start_talking();
    EXPECT_EQ(speaking_events(), std::vector<bool>{true});
    EXPECT_EQ(set_speaking_sent(), std::vector<bool>{true});
    mic_test->store(true);
    command(VoiceCommand::SetMicTest{true});
    keep_net();
    EXPECT_EQ(speaking_events(), std::vector<bool>{false});
    EXPECT_FALSE(session->reported_speaking());
    bool indicator_followed = false;
    const auto until = std::chrono::steady_clock::now() + 400ms;
    while (std::chrono::steady_clock::now() < until) {
        session->run_pass();
        keep_net();
        indicator_followed = indicator_followed || meters.speaking_indicator->load();
    }
    EXPECT_TRUE(indicator_followed) << "the indicator still follows the engine";
    EXPECT_TRUE(alternatives<NetCommand::SendVoice>(sent).empty());
    EXPECT_EQ(set_speaking_sent(), std::vector<bool>{false});
    EXPECT_TRUE(speaking_events().empty());
}

TEST_F(Speech, MutingWhileSpeakingReportsFalseAtOnce) {
    start_talking();
    speaking_events();
    sent.clear();
    command(VoiceCommand::SetMuted{true});
    keep_net();
    EXPECT_EQ(speaking_events(), std::vector<bool>{false});
    EXPECT_EQ(set_speaking_sent(), std::vector<bool>{false});
    EXPECT_FALSE(meters.speaking_indicator->load());
    run_passes_for(100ms);  // frames already on their way to the encoder
    take_net();
    sent.clear();
    run_passes_for(200ms);
    keep_net();
    EXPECT_TRUE(alternatives<NetCommand::SendVoice>(sent).empty()) << "a muted capture is silent";
}

TEST_F(Speech, MetersFollowTheEngineAndAreClearedByStop) {
    start_talking();
    command(VoiceCommand::AddPeer{42});
    // Own voice comes back as a peer's, so playback has something to buffer and play.
    each_pass = [&] {
        for (auto& voice : alternatives<NetCommand::SendVoice>(take_net())) {
            voice.packet.peer = 42;
            commands->try_send(VoiceCommand{VoiceCommand::ReceiveVoice{std::move(voice.packet)}});
        }
    };
    EXPECT_TRUE(pass_until([&] {
        return meters.input_level->load() > 0.0F && meters.processed_level->load() > 0.0F &&
               meters.output_level->load() > 0.0F && meters.buffer_depth_ms->load() > 0U &&
               meters.speaking_indicator->load();
    })) << "input "
        << meters.input_level->load() << ", processed " << meters.processed_level->load()
        << ", output " << meters.output_level->load() << ", depth "
        << meters.buffer_depth_ms->load();
    EXPECT_LT(meters.buffer_depth_ms->load(), 1000U);
    EXPECT_LE(meters.input_level->load(), 1.0F);

    speaking_events();
    command(VoiceCommand::Stop{});
    EXPECT_TRUE(speaking_events().empty()) << "a stop reports no speaking change";
    EXPECT_FALSE(session->reported_speaking());
    EXPECT_EQ(meters.input_level->load(), 0.0F);
    EXPECT_EQ(meters.output_level->load(), 0.0F);
    EXPECT_EQ(meters.processed_level->load(), 0.0F);
    EXPECT_EQ(meters.buffer_depth_ms->load(), 0U);
    EXPECT_FALSE(meters.speaking_indicator->load());
}

TEST_F(Speech, DeafenedPlaybackStaysSilentAcrossAnOutputDeviceChange) {
    start_talking();
    // A second of own voice, replayed afterwards as peer 42 at the pace it was made.
    std::vector<audio::VoicePacket> recorded;
    ASSERT_TRUE(pass_until([&] {
        for (auto& voice : alternatives<NetCommand::SendVoice>(take_net())) {
            recorded.push_back(std::move(voice.packet));
        }
        return recorded.size() >= 100;
    }));
    mic = Mic::Silence;
    command(VoiceCommand::AddPeer{42});
    std::uint32_t seq = 0;
    auto due = std::chrono::steady_clock::now();
    each_pass = [&] {
        take_net();
        while (std::chrono::steady_clock::now() >= due) {
            audio::VoicePacket packet = recorded[seq % recorded.size()];
            packet.peer = 42;
            packet.seq = seq;
            packet.timestamp = seq * 480;
            ++seq;
            commands->try_send(VoiceCommand{VoiceCommand::ReceiveVoice{std::move(packet)}});
            due += 10ms;
        }
    };
    EXPECT_GT(output_peak_over(600ms), 0.05F) << "the peer is heard";

    command(VoiceCommand::SetDeafened{true});
    command(VoiceCommand::SetOutputDevice{std::string("Headset")});
    ASSERT_EQ(live_stream(pa::FakeStreamKind::Output)->device_name(), "Headset");
    ASSERT_TRUE(session->engine()->deafened());
    const auto received_before = session->engine()->stats()->packets_received.load();
    EXPECT_LT(output_peak_over(600ms), 1e-4F) << "deafened on the new device too";
    EXPECT_GT(session->engine()->stats()->packets_received.load(), received_before + 20)
        << "the peer's voice kept arriving";

    command(VoiceCommand::PlaySound{audio::Sound::UserJoined});
    EXPECT_GT(output_peak_over(400ms), 0.01F) << "notification sounds still play";

    command(VoiceCommand::SetDeafened{false});
    EXPECT_GT(output_peak_over(600ms), 0.05F) << "the peer is heard again";
}

}  // namespace
}  // namespace voice_test
