// The loop's order and timing: when events are queued, where they go, and how sessions end.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "network_fixture.hpp"
#include "protocol/media.hpp"

namespace client::network::testing {
namespace {

std::vector<std::string> disconnect_reasons(const std::vector<NetEvent>& events) {
    std::vector<std::string> out;
    for (const auto& d : of_kind<NetEvent::Disconnected>(events)) {
        out.push_back(d.reason);
    }
    return out;
}

TEST(NetworkLoop, ConnectedComesBeforeAWelcomeOfTheSamePass) {
    Outputs outputs;
    SimulatedSession session(outputs);
    // The welcome is queued as the server accepts the client and goes out with the same
    // send_packets() call, so the client can get both in one pass.
    session.on_connected = [&] {
        session.server_sends(protocol::server::Welcome{{{101, "Tester"}}, 101, "Relay", "hi"});
    };
    std::vector<NetEvent> first_pass_with_events;
    // Draining after each pass makes the first non-empty batch the output of a single pass;
    // draining at the end would hide whether the two events came together.
    for (int i = 0; i < 500 && first_pass_with_events.empty(); ++i) {
        session.pass();
        first_pass_with_events = outputs.take_events();
    }
    ASSERT_EQ(first_pass_with_events.size(), 2U);
    EXPECT_TRUE(std::holds_alternative<NetEvent::Connected>(first_pass_with_events[0].payload));
    EXPECT_TRUE(std::holds_alternative<NetEvent::Welcome>(first_pass_with_events[1].payload));
    EXPECT_EQ(outputs.wakes, 2);
}

TEST(NetworkLoop, StatsOnlyWhileConnectedEveryTwoSeconds) {
    Outputs outputs;
    SimulatedSession session(outputs);
    // Nothing answers a client of another server: it stays connecting.
    Outputs lonely_outputs;
    SimulatedSession lonely(lonely_outputs);
    // Takes effect in reconnect() below; the server was bound to the old address in the
    // constructor, so the new client's packets reach nobody. The first session is replaced before
    // it has run a single pass.
    lonely.server_address = sim_address("10.9.9.9:1");
    lonely.reconnect();

    std::vector<double> stats_at;
    // Reports come at least 2 s apart, so two fit into 5.05 s and a third could not come before 6
    // s.
    while (session.elapsed_seconds() < 5.05) {
        session.pass();
        lonely.pass();
        for (const auto& event : outputs.take_events()) {
            if (std::holds_alternative<NetEvent::Stats>(event.payload)) {
                stats_at.push_back(session.elapsed_seconds());
            }
        }
    }
    EXPECT_TRUE(of_kind<NetEvent::Stats>(lonely_outputs.take_events()).empty());
    ASSERT_EQ(stats_at.size(), 2U);
    EXPECT_GE(stats_at[0], 2.0);
    EXPECT_LT(stats_at[0], 2.1);
    EXPECT_GE(stats_at[1] - stats_at[0], 2.0);
}

TEST(NetworkLoop, ATransportDisconnectGivesTheReasonThenConnectionLost) {
    Outputs outputs;
    SimulatedSession session(outputs);
    ASSERT_NO_FATAL_FAILURE(session.connect());
    outputs.take_events();
    NetworkLog log;
    session.server->disconnect(session.client_id);
    bool dropped = false;
    // Stops at the pass that drops the session; a further one would return true as well, since the
    // slot is then empty.
    for (int i = 0; i < 100 && !dropped; ++i) {
        dropped = session.pass();
    }
    ASSERT_TRUE(dropped);
    EXPECT_FALSE(session.slot.has_value());
    EXPECT_EQ(disconnect_reasons(outputs.take_events()),
              (std::vector<std::string>{"connection terminated by server", "Connection lost"}));
    EXPECT_EQ(log.count("error netcode transport disconnected: connection terminated by server"),
              1U);
    EXPECT_EQ(log.count("error Connection lost — is_connected=false, is_connecting=false, "
                        "disconnect_reason=DisconnectedByServer"),
              1U);
}

TEST(NetworkLoop, FullWorkerChannelsLoseMediaWhileAppEventsFlow) {
    // With room for one message and no one draining, the first voice packet and the first frame
    // take the slots and those after them are dropped.
    Outputs outputs(/*voice_capacity=*/1, /*screen_capacity=*/1);
    SimulatedSession session(outputs);
    ASSERT_NO_FATAL_FAILURE(session.connect());
    NetworkLog log;
    for (std::uint32_t seq = 0; seq < 5; ++seq) {
        session.server_sends_raw(protocol::CHANNEL_VOICE,
                                 protocol::relay_message(7, *protocol::pack_voice_message(
                                                                seq, seq * 480, Bytes(20, 1))));
    }
    for (std::uint32_t seq = 0; seq < 2; ++seq) {
        // 100 bytes fit in one chunk, so sending chunk 0 alone completes the frame.
        const auto packed = protocol::pack_video_frame(Bytes(100, 2), {seq, 64, 64, true}).value();
        session.server_sends_raw(
            protocol::CHANNEL_VIDEO,
            protocol::relay_message(7, Bytes(packed.chunk(0).begin(), packed.chunk(0).end())));
    }
    session.server_sends(protocol::server::Chat{7, "still here"});
    std::vector<NetEvent> events;
    for (int i = 0; i < 30; ++i) {
        session.pass();
        for (auto& event : outputs.take_events()) {
            events.push_back(std::move(event));
        }
    }
    EXPECT_EQ(of_kind<NetEvent::ChatMessage>(events).size(), 1U);
    EXPECT_EQ(outputs.take_voice().size(), 1U);
    EXPECT_EQ(outputs.take_screen().size(), 1U);
    // Frame 0 fills the channel, so the one reported as dropped is frame 1.
    EXPECT_EQ(log.count("warning 📺 Screen channel full, dropped frame seq=1 keyframe=true - "
                        "channel full"),
              1U);
}

TEST(NetworkLoop, ForwardsGoToTheirWorkersAndSharesAlsoToTheApp) {
    Outputs outputs;
    SimulatedSession session(outputs);
    ASSERT_NO_FATAL_FAILURE(session.connect());
    outputs.take_events();
    NetworkLog log;
    session.server_sends(protocol::server::ShareStarted{7, 1280, 720});
    session.server_sends(protocol::server::KeyframeRequest{8});
    session.server_sends(protocol::server::StreamFeedback{0.25F, 30.0F, 2});
    session.server_sends(protocol::server::ShareStopped{7});
    session.server_sends_raw(
        protocol::CHANNEL_SYSTEM_AUDIO,
        protocol::relay_message(7, *protocol::pack_system_audio_message(3, 20, 2, Bytes(8, 9))));
    // Five messages were queued; 30 passes give them 300 ms of simulated time to arrive before
    // anything is checked.
    for (int i = 0; i < 30; ++i) {
        session.pass();
    }
    const auto screen = outputs.take_screen();
    ASSERT_EQ(of_kind<ScreenCommand::PeerShareStarted>(screen).size(), 1U);
    EXPECT_EQ(of_kind<ScreenCommand::PeerShareStarted>(screen)[0].width, 1280U);
    EXPECT_EQ(of_kind<ScreenCommand::PeerShareStopped>(screen).size(), 1U);
    ASSERT_EQ(of_kind<ScreenCommand::KeyframeRequested>(screen).size(), 1U);
    EXPECT_EQ(of_kind<ScreenCommand::KeyframeRequested>(screen)[0].viewer, 8U);
    ASSERT_EQ(of_kind<ScreenCommand::StreamFeedback>(screen).size(), 1U);
    EXPECT_EQ(of_kind<ScreenCommand::StreamFeedback>(screen)[0].viewers, 2U);
    ASSERT_EQ(of_kind<ScreenCommand::IncomingSystemAudio>(screen).size(), 1U);
    EXPECT_EQ(of_kind<ScreenCommand::IncomingSystemAudio>(screen)[0].seq, 3U);
    // A share start or stop reaches both the screen thread and the App, so those two appear in
    // both lists; the other three messages produce no App event.
    const auto events = outputs.take_events();
    EXPECT_EQ(events.size(), 2U);  // the share start and stop, nothing else
    EXPECT_EQ(of_kind<NetEvent::PeerShareStarted>(events).size(), 1U);
    EXPECT_EQ(of_kind<NetEvent::PeerShareStopped>(events).size(), 1U);
    EXPECT_EQ(log.count("info 📺 Keyframe requested by viewer 8"), 1U);
}

// Fails every datagram with the errno it points at; 0 lets them through.
class RefusingLink final : public transport::DatagramLink {
  public:
    // Holds a reference, so a test can change the outcome after the link has been handed to the
    // client. The integer must outlive the link.
    explicit RefusingLink(const int& os_code) : os_code_(os_code) {}
    platform::Result<std::optional<transport::UdpSocket::Received>> receive(
        std::span<std::uint8_t>) override {
        // An empty result is success with no datagram, so the client stays in its connecting phase
        // and keeps sending requests.
        return std::optional<transport::UdpSocket::Received>();
    }
    platform::Result<void> send(const transport::Address&, std::span<const std::uint8_t>) override {
        if (os_code_ == 0) {
            return {};
        }
        // The text reappears in the logged warning, so the line expected by the test is built from
        // the same strerror() call.
        return platform::Error{std::string("sendto: ") + std::strerror(os_code_), os_code_};
    }

  private:
    const int& os_code_;
};

TEST(NetworkLoop, SendFailuresAreRetriedAndLoggedOncePerOutage) {
    int os_code = EAGAIN;
    transport::OpenConnect connect{
        sim_address("10.0.0.1:9000"), 5, {}, 29, std::chrono::duration<double>(1.8e9)};
    Outputs outputs;
    SessionSlot slot;
    auto now = Clock::now();
    slot.emplace(transport::Client::open_on_link(connect, client_connection_config(),
                                                 std::make_unique<RefusingLink>(os_code))
                     .value(),
                 now);
    NetworkLog log;
    auto passes = [&](int count) {
        for (int pass = 0; pass < count; ++pass) {
            now += 150ms;  // a connection request is due in every pass
            EXPECT_FALSE(run_session_step(slot, now, outputs.routes()));
        }
    };
    passes(3);
    // A full buffer is logged in each pass and does not count as an outage: the later message
    // speaks of 4 failed sends, not of 7.
    EXPECT_EQ(log.count("debug send_packets: WouldBlock (OS buffer full), will retry next tick"),
              3U);

    // A network that is gone for a moment, twice: one warning each time, a count at its end.
    const std::string unreachable =
        "warning Failed to send packets: sendto: " + std::string(std::strerror(ENETUNREACH));
    for (const int outage : {1, 2}) {
        SCOPED_TRACE(outage);
        os_code = ENETUNREACH;
        passes(4);
        // The counts run over the whole test, so they equal the number of outages so far: four
        // failing passes add one warning.
        EXPECT_EQ(log.count(unreachable), static_cast<std::size_t>(outage));
        os_code = 0;
        passes(2);
        EXPECT_EQ(log.count("info Sending works again after 4 failed sends"),
                  static_cast<std::size_t>(outage));
    }
    // The 15 passes cover 2.25 s, too short for the connection to time out, so this shows that
    // failed sends alone do not end the session.
    EXPECT_TRUE(slot.has_value());
    EXPECT_TRUE(outputs.take_events().empty());
}

struct ThreadHarness {
    explicit ThreadHarness(std::size_t screen_capacity = SCREEN_COMMAND_CAPACITY,
                           SessionSource::Opener open = {})
        : outputs(VOICE_COMMAND_CAPACITY, screen_capacity) {
        auto [tx, rx] = platform::bounded<NetCommand>(NET_COMMAND_CAPACITY);
        commands.emplace(std::move(tx));
        SessionSource source;
        if (open) {
            source.open = std::move(open);
        }
        // Read anew at each call, so a test can move the time even in the middle of a pass. It
        // captures `this`, so the harness must not be moved.
        source.now = [this] { return clock.value_or(Clock::now()); };
        thread.emplace(NetworkThreadInputs{std::move(rx), *outputs.events_tx, *outputs.voice_tx,
                                           *outputs.screen_tx, outputs.waker},
                       std::move(source));
    }
    // True here means that the thread goes on, even when a session ended in the pass; it is not
    // the `dropped` result of SimulatedSession::pass().
    bool pass() { return thread->run_pass(0ms); }

    // Declared before the thread, so the channels and the waker's target outlive it.
    Outputs outputs;
    std::optional<platform::Sender<NetCommand>> commands;
    std::optional<NetworkThread> thread;
    std::optional<Clock::time_point> clock;  // the thread's instants when set, else real time
};

// Empties the screen channel as it counts, so a second call sees just what came in between and the
// channel has room again.
std::size_t session_ended_count(Outputs& outputs) {
    return of_kind<ScreenCommand::SessionEnded>(outputs.take_screen()).size();
}

TEST(NetworkThreadPass, SessionEndedReachesTheScreenThreadOnceItFits) {
    ThreadHarness harness(/*screen_capacity=*/1);
    SimulatedSession session(harness.outputs);
    harness.thread->session() = std::move(session.slot);
    ASSERT_TRUE(harness.outputs.screen_tx->try_send(ScreenCommand(ScreenCommand::StopShare{})) ==
                platform::SendStatus::Sent);

    harness.commands->send(NetCommand(NetCommand::Disconnect{}));
    EXPECT_TRUE(harness.pass());  // never blocks on the full channel
    EXPECT_TRUE(harness.pass());
    EXPECT_FALSE(harness.thread->session().has_value());
    EXPECT_EQ(disconnect_reasons(harness.outputs.take_events()),
              (std::vector<std::string>{"User disconnected"}));
    // Draining here frees the slot. The pending SessionEnded goes out in the next pass, and the
    // pass after that must not send it again.
    EXPECT_EQ(session_ended_count(harness.outputs), 0U);  // only the StopShare was there
    EXPECT_TRUE(harness.pass());
    EXPECT_EQ(session_ended_count(harness.outputs), 1U);
    EXPECT_TRUE(harness.pass());
    EXPECT_EQ(session_ended_count(harness.outputs), 0U);

    // Without a session a Disconnect ends nothing.
    harness.commands->send(NetCommand(NetCommand::Disconnect{}));
    EXPECT_TRUE(harness.pass());
    EXPECT_EQ(session_ended_count(harness.outputs), 0U);
}

TEST(NetworkThreadPass, ALostConnectionAndAReplacedSessionEndSessions) {
    ThreadHarness harness;
    SimulatedSession session(harness.outputs);
    ASSERT_NO_FATAL_FAILURE(session.connect());
    harness.outputs.take_events();
    harness.thread->session() = std::move(session.slot);
    session.server->disconnect(session.client_id);
    // The session is no longer driven by the fixture's pass(), so the disconnect packets are
    // flushed and carried by hand.
    session.server->send_packets();
    session.sim.advance(50ms);
    // Simulated time can run ahead of real time after the connecting passes, so the thread gets an
    // instant that continues it; real time could lie before what the session has already seen.
    harness.clock = session.now + 50ms;
    EXPECT_TRUE(harness.pass());
    harness.clock.reset();
    EXPECT_FALSE(harness.thread->session().has_value());
    EXPECT_EQ(session_ended_count(harness.outputs), 1U);
    harness.outputs.take_events();

    // A Connect replacing a session: no event for the old one, only the new one's failure.
    harness.thread->session().emplace(
        transport::Client::open_on_link(
            {sim_address("10.0.0.1:9000"), 5, {}, 29, std::chrono::duration<double>(1.8e9)},
            client_connection_config(), session.sim.endpoint(sim_address("10.0.0.50:1")))
            .value(),
        Clock::now());
    NetCommand::Connect failing;
    failing.nickname = "Again";
    failing.server_addr = sim_address("127.0.0.1:9");
    // Nothing is expected to answer on this local port, so the fetch fails without leaving the
    // machine.
    failing.token_url = "http://127.0.0.1:1/token";
    harness.commands->send(NetCommand(failing));
    EXPECT_TRUE(harness.pass());
    EXPECT_FALSE(harness.thread->session().has_value());
    const auto reasons = disconnect_reasons(harness.outputs.take_events());
    ASSERT_EQ(reasons.size(), 1U);
    EXPECT_TRUE(reasons[0].starts_with("token request failed: ")) << reasons[0];
    EXPECT_EQ(session_ended_count(harness.outputs), 1U);
}

TEST(NetworkThreadPass, ASlowTokenFetchStillLeavesTheWholeConnectTimeOut) {
    transport::NetworkSimulator sim{11};
    const auto fetch_time = 4s;
    std::optional<Clock::time_point> fetched_at;
    // The opener needs the harness's clock but is an argument of its constructor, so it goes
    // through this pointer, which is set before the first pass.
    ThreadHarness* running = nullptr;
    // The token issuer answers after 4 s; the token names a server that never answers.
    ThreadHarness harness(SCREEN_COMMAND_CAPACITY, [&](const NetCommand::Connect&) {
        *running->clock += fetch_time;
        // The fetch has just moved the clock 4 s on in the middle of a pass. A session started at
        // the instant read before the call would be 4 s old already and give up after 11 s instead
        // of 15.
        fetched_at = running->clock;
        return transport::Client::open_on_link(
            {sim_address("10.0.0.1:9000"), 5, {}, 29, std::chrono::duration<double>(1.8e9)},
            client_connection_config(), sim.endpoint(sim_address("10.0.0.60:1")));
    });
    running = &harness;
    harness.clock = Clock::now();
    NetCommand::Connect connect;
    connect.nickname = "Slow";
    connect.server_addr = sim_address("10.0.0.1:9000");
    connect.token_url = "http://issuer.invalid/token";
    harness.commands->send(NetCommand(connect));

    std::vector<std::string> reasons;
    // The limit of about 60 simulated seconds makes a missing timeout fail the test instead of
    // looping for ever.
    while (reasons.empty() && *harness.clock < Clock::now() + 60s) {
        ASSERT_TRUE(harness.pass());
        reasons = disconnect_reasons(harness.outputs.take_events());
        *harness.clock += 100ms;
        sim.advance(100ms);
    }
    ASSERT_TRUE(fetched_at.has_value());
    ASSERT_FALSE(reasons.empty());
    EXPECT_EQ(reasons.front(), "connection timed out");
    // The transport counts its 15 s from the end of the fetch, not from before it.
    EXPECT_GE(*harness.clock - *fetched_at, 15s);
}

TEST(NetworkThreadEntry, EndsOnShutdownOrWhenEveryCommandSenderIsGone) {
    for (const bool shutdown : {true, false}) {
        SCOPED_TRACE(shutdown);
        Outputs outputs;
        auto [tx, rx] = platform::bounded<NetCommand>(NET_COMMAND_CAPACITY);
        std::thread thread(network_thread_entry,
                           NetworkThreadInputs{std::move(rx), *outputs.events_tx, *outputs.voice_tx,
                                               *outputs.screen_tx, outputs.waker});
        if (shutdown) {
            // The sender stays alive until join() returns, so the message alone must end the
            // thread.
            tx.send(NetCommand(NetCommand::Shutdown{}));
        } else {
            // Destroyed at the closing brace, this is the last sender; if the thread ignored that,
            // join() would never return.
            platform::Sender<NetCommand> gone = std::move(tx);
        }
        thread.join();
        EXPECT_TRUE(outputs.take_events().empty());
    }
}

}  // namespace
}  // namespace client::network::testing
