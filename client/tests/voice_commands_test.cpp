// The voice thread's command handling on the real engine over a scripted host: how many
// commands one pass takes, shutdown, what is kept while no engine runs, replacing an engine
// and failing device changes.

#include <thread>

#include "voice_fixture.hpp"

namespace voice_test {
namespace {

using Commands = VoiceFixture;

// A pass takes a bounded share of the queue: the first handles 33 of the 40 stops, the second the
// remaining 7. Each stop logs its line though no engine ever ran, so the line counts handled
// commands.
TEST_F(Commands, FortyQueuedCommandsTakeTwoPasses) {
    LogLines log("client::voice");
    make_session();
    for (int i = 0; i < 40; ++i) {
        // Queued with send(), because command() would run a pass after each one; 40 fit in the
        // command channel's 64 places.
        send(VoiceCommand::Stop{});
    }
    session->run_pass();
    EXPECT_EQ(log.count("Voice stopped"), 33U);
    session->run_pass();
    EXPECT_EQ(log.count("Voice stopped"), 40U);
}

TEST_F(Commands, CommandsDrainedWithShutdownStillRunThenTheEngineStops) {
    make_session();
    command(start());
    ASSERT_NE(session->engine(), nullptr);
    send(VoiceCommand::Shutdown{});
    // Shutdown is queued first, so with 33 commands to a pass it shares its pass with peers 1 to
    // 32, and peer 33 stays in the queue.
    for (std::uint64_t peer = 1; peer <= 33; ++peer) {
        send(VoiceCommand::AddPeer{peer});
    }
    session->run_pass();
    EXPECT_FALSE(session->running());
    EXPECT_TRUE(session->engine()->peer_volume(32)) << "the 33rd command of the pass ran";
    EXPECT_FALSE(session->engine()->peer_volume(33))
        << "the 34th waits for a pass that never comes";
    // The engine outlives the shutdown pass, which is why its peers could be read above; after
    // finish() its streams are closed. The test drives the passes itself, so it also makes this
    // last call.
    session->finish();
    EXPECT_EQ(live_streams(), 0U);
}

TEST_F(Commands, ThreadEndsOnShutdownOrClosedChannelAndStopsItsEngine) {
    for (const bool by_shutdown : {true, false}) {
        SCOPED_TRACE(by_shutdown ? "shutdown" : "channel closed");
        // The channels are made here instead of by make_session(), because the session lives
        // inside the thread and the test reaches it only through these ends and the shared meters.
        auto [event_tx, event_rx] = platform::bounded<VoiceEvent>(32);
        auto [net_tx, net_rx] = platform::bounded<NetCommand>(256);
        auto [command_tx, command_rx] = platform::bounded<VoiceCommand>(64);
        std::jthread thread(client::voice_thread_entry,
                            client::VoiceThreadInputs{
                                std::move(event_tx), std::move(net_tx), std::move(command_rx),
                                meters, mic_test, client::Waker{},
                                [this](const audio::AudioSettings& s) { return start_engine(s); }});
        ASSERT_EQ(command_tx.send(start()), platform::SendStatus::Sent);
        auto ready = event_rx.recv_timeout(10s);
        ASSERT_TRUE(ready);
        EXPECT_TRUE(std::holds_alternative<VoiceEvent::Ready>(ready->payload));
        if (by_shutdown) {
            ASSERT_EQ(command_tx.send(VoiceCommand::Shutdown{}), platform::SendStatus::Sent);
        } else {
            // The sender moves into a local that dies at the closing brace. It was the channel's
            // only sender, so the receiver then finds the channel closed.
            auto gone = std::move(command_tx);
        }
        thread.join();
        EXPECT_EQ(live_streams(), 0U);
        EXPECT_EQ(meters.input_level->load(), 0.0F) << "meters cleared when the thread ends";
    }
}

// A mute set with no engine shows in session->muted() at once, yet the next start begins unmuted
// and undeafened. This holds when no start came before; after a start that failed for want of
// devices, the recovery tests expect mute and deafen to carry over.
TEST_F(Commands, WithoutAnEngineMuteIsRememberedUntilAStartAndDeafenIsLost) {
    make_session();
    command(VoiceCommand::SetDeafened{true});
    command(VoiceCommand::SetMuted{true});
    EXPECT_TRUE(session->muted());
    command(start());
    ASSERT_NE(session->engine(), nullptr);
    EXPECT_FALSE(session->muted());
    EXPECT_FALSE(session->engine()->input_muted());
    EXPECT_FALSE(session->engine()->deafened());
    // Playback is not deafened: the join sound is heard.
    command(VoiceCommand::PlaySound{audio::Sound::UserJoined});
    EXPECT_GT(output_peak_over(400ms), 0.01F);
}

// No start was asked for, so a device change has nothing to retry, and even an unknown device name
// raises no error event. With an engine running, the same name is reported.
TEST_F(Commands, EngineOnlyCommandsWithoutAnEngineDoNothing) {
    LogLines log("client::voice");
    make_session();
    command(VoiceCommand::SetOutputDevice{std::string("Nowhere")});
    command(VoiceCommand::SetInputDevice{std::string("Nowhere")});
    command(VoiceCommand::SetMicTest{true});
    command(VoiceCommand::AddPeer{5});
    command(VoiceCommand::ReceiveVoice{audio::VoicePacket{{1, 2, 3}, 5, 0, 0}});
    command(VoiceCommand::PlaySound{audio::Sound::UserLeft});
    EXPECT_TRUE(take_events().empty());
    EXPECT_TRUE(take_net().empty());
    EXPECT_EQ(wakes.load(), 0);
    EXPECT_TRUE(host->streams().empty());
}

// A machine without a microphone (or without speakers): the engine starts with the side it
// has, the user is told once, and the missing side opens later without touching the other.
TEST_F(Commands, AMissingDeviceSideIsReportedOnceAndTheOtherSideRuns) {
    struct Case {
        const char* what;
        bool input_missing;
        std::string error;
    };
    const Case cases[] = {
        {"no microphone", true, "Input device: No default input device available"},
        {"no speakers", false, "Output device: No default output device available"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both the device list and the default are emptied, so neither a named nor a default
        // device can be found on this side.
        if (c.input_missing) {
            host->set_inputs({});
            host->set_default_input(std::nullopt);
        } else {
            host->set_outputs({});
            host->set_default_output(std::nullopt);
        }
        mic = Mic::Tone;
        make_session();
        command(start());
        ASSERT_NE(session->engine(), nullptr);
        auto seen = take_events();
        // Ready comes before the error, because one working side is enough for the start to
        // succeed.
        ASSERT_EQ(seen.size(), 2U);
        EXPECT_TRUE(std::holds_alternative<VoiceEvent::Ready>(seen[0].payload));
        auto* error = std::get_if<VoiceEvent::Error>(&seen[1].payload);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->text, c.error);

        // Keeping this pointer lets the last check ask whether this very stream was dropped; a
        // fresh lookup would return a replacement and hide a restart.
        const auto other =
            live_stream(c.input_missing ? pa::FakeStreamKind::Output : pa::FakeStreamKind::Input);
        ASSERT_TRUE(other);
        if (c.input_missing) {
            command(VoiceCommand::PlaySound{audio::Sound::UserJoined});
            EXPECT_GT(output_peak_over(400ms), 0.01F) << "the join sound is heard";
        } else {
            EXPECT_TRUE(pass_until([&] {
                return !alternatives<NetCommand::SendVoice>(take_net()).empty();
            })) << "the microphone still sends";
        }
        run_passes_for(100ms);
        EXPECT_TRUE(take_errors().empty()) << "told once";

        if (c.input_missing) {
            host->set_inputs({fake_device("Mic", true)});
            host->set_default_input(fake_device("Mic", true));
            // No name asks for the default device, which the host has again, so the change opens
            // the side that failed at the start.
            command(VoiceCommand::SetInputDevice{std::nullopt});
        } else {
            host->set_outputs({fake_device("Speakers", false)});
            host->set_default_output(fake_device("Speakers", false));
            command(VoiceCommand::SetOutputDevice{std::nullopt});
        }
        EXPECT_TRUE(take_errors().empty());
        EXPECT_TRUE(session->engine()->has_capture());
        EXPECT_TRUE(session->engine()->has_playback());
        EXPECT_FALSE(other->dropped()) << "the side that ran was not restarted";
        // Closed before the next case calls make_session(), which replaces the test's ends of this
        // session's channels.
        session.reset();
    }
}

// Records, when the new engine has just opened its devices, how many streams are open.
class Replacing : public VoiceFixture {
  protected:
    platform::Result<std::unique_ptr<audio::AudioEngine>> start_engine(
        const audio::AudioSettings& settings) override {
        // The base opens the new streams first. The count is taken before the engine is returned,
        // while the session still holds the old one, so an overlap shows up.
        auto engine = VoiceFixture::start_engine(settings);
        open_after_start.push_back(live_streams());
        return engine;
    }
    std::vector<std::size_t> open_after_start;
};

TEST_F(Replacing, NewEngineOpensItsDevicesBeforeTheOldOnesClose) {
    LogLines log("client::voice");
    make_session();
    command(start(0));
    EXPECT_EQ(log.count("Voice started for client 0"), 1U);
    const audio::AudioEngine* first = session->engine();
    command(start(9, std::string("Headset Mic"), std::string("Headset")));
    EXPECT_EQ(log.count("Voice started for client 9"), 1U);
    // One input and one output give 2 after the first start; the second finds those still open
    // beside its own two, hence 4. The old pair closes afterwards, which leaves 2.
    EXPECT_EQ(open_after_start, (std::vector<std::size_t>{2, 4}));
    // The first engine is still alive when the second is made, so their addresses cannot coincide;
    // the old pointer is only compared, not followed.
    EXPECT_NE(session->engine(), first);
    EXPECT_EQ(session->client_id(), 9U);
    EXPECT_EQ(live_streams(), 2U);
    EXPECT_EQ(live_stream(pa::FakeStreamKind::Output)->device_name(), "Headset");
    auto events_seen = take_events();
    ASSERT_EQ(events_seen.size(), 2U);
    EXPECT_TRUE(std::holds_alternative<VoiceEvent::Ready>(events_seen[1].payload));
    EXPECT_EQ(wakes.load(), 2);
}

TEST_F(Replacing, FailingStartKeepsTheRunningEngineAndItsId) {
    make_session();
    command(start(3));
    take_events();
    const audio::AudioEngine* running = session->engine();
    const int wakes_before = wakes.load();
    // Only a start that opens neither side fails.
    command(start(4, std::string("Gone"), std::string("Nowhere")));
    EXPECT_EQ(session->engine(), running);
    EXPECT_EQ(session->client_id(), 3U);
    EXPECT_EQ(take_errors(),
              std::vector<std::string>{"Start failed: Output device 'Nowhere' not found"});
    EXPECT_EQ(wakes.load(), wakes_before + 1);
    EXPECT_EQ(live_streams(), 2U) << "the old engine's devices stay open";
    EXPECT_TRUE(take_events().empty()) << "no Ready";
}

// A failed change differs from a failed start: the old device is not kept, so that side stays
// closed until a later change opens it, while the engine itself goes on.
TEST_F(Commands, FailingDeviceChangeReportsOnceAndTheEngineGoesOnWithoutIt) {
    struct Case {
        const char* what;
        bool output;
        std::string error;
        std::string working;
    };
    const Case cases[] = {
        {"output", true, "Output device: Output device 'Nowhere' not found", "Headset"},
        {"input", false, "Input device: Input device 'Nowhere' not found", "Headset Mic"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        make_session();
        command(start());
        take_events();
        auto change = [&](std::string name) {
            if (c.output) {
                command(VoiceCommand::SetOutputDevice{std::move(name)});
            } else {
                command(VoiceCommand::SetInputDevice{std::move(name)});
            }
        };
        change("Nowhere");
        EXPECT_EQ(take_errors(), std::vector<std::string>{c.error});
        EXPECT_EQ(c.output ? session->engine()->has_playback() : session->engine()->has_capture(),
                  false);
        run_passes_for(100ms);
        EXPECT_TRUE(take_events().empty()) << "nothing more until a change succeeds";
        change(c.working);
        // A successful change is silent: it brings neither an error nor another Ready.
        EXPECT_TRUE(take_events().empty());
        EXPECT_TRUE(c.output ? session->engine()->has_playback()
                             : session->engine()->has_capture());
        session.reset();
    }
}

}  // namespace
}  // namespace voice_test
