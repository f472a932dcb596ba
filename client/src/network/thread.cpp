// The network thread's loop: commands, then one session step per pass.

#include <type_traits>

#include "client/network.hpp"
#include "client/network_session.hpp"
#include "log.hpp"

namespace client::network {
namespace {

// Bounds one pass, so that a flood of commands cannot keep the session step from running; the rest
// wait in the channel.
constexpr std::size_t kCommandsPerPass = 64;
// With a session, the wait for a command also paces the transport, so it has to be short.
constexpr auto kWaitWithSession = std::chrono::milliseconds(1);
constexpr auto kWaitWithoutSession = std::chrono::milliseconds(200);
constexpr auto kStatsInterval = std::chrono::seconds(2);
// Each channel is drained before the next one is looked at, so earlier entries go first within a
// pass.
constexpr std::uint8_t kReceiveOrder[] = {0, 1, 2, 3, 4};

spdlog::logger& log() {
    return logger("client::network");
}

// Hands one event to the thread that deals with it. The voice and screen sends do not wait: a full
// channel loses the message instead of stalling the network loop, and of these losses only a video
// frame's is logged.
void route(NetEvent event, EventRoutes& routes) {
    std::visit(
        [&routes, &event](auto& e) {
            using Event = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<Event, NetEvent::VoiceReceived>) {
                (void)routes.voice.try_send(
                    VoiceCommand(VoiceCommand::ReceiveVoice{std::move(e.packet)}));
            } else if constexpr (std::is_same_v<Event, NetEvent::VideoFrameReceived>) {
                const std::uint32_t seq = e.seq;
                const bool keyframe = e.keyframe;
                const auto status =
                    routes.screen.try_send(ScreenCommand(ScreenCommand::IncomingFrame{
                        std::move(e.data), e.sender, e.seq, e.width, e.height, e.keyframe}));
                if (status != platform::SendStatus::Sent) {
                    log().warn(
                        "📺 Screen channel full, dropped frame seq={} keyframe={} - {}", seq,
                        keyframe,
                        status == platform::SendStatus::Full ? "channel full" : "channel closed");
                }
            } else if constexpr (std::is_same_v<Event, NetEvent::SystemAudioReceived>) {
                (void)routes.screen.try_send(ScreenCommand(
                    ScreenCommand::IncomingSystemAudio{std::move(e.data), e.sender, e.seq}));
            } else if constexpr (std::is_same_v<Event, NetEvent::KeyframeRequested>) {
                log().info("📺 Keyframe requested by viewer {}", e.viewer);
                (void)routes.screen.try_send(
                    ScreenCommand(ScreenCommand::KeyframeRequested{e.viewer}));
            } else if constexpr (std::is_same_v<Event, NetEvent::StreamFeedback>) {
                (void)routes.screen.try_send(
                    ScreenCommand(ScreenCommand::StreamFeedback{e.loss, e.rtt_ms, e.viewers}));
            } else if constexpr (std::is_same_v<Event, NetEvent::PeerShareStarted>) {
                (void)routes.screen.try_send(
                    ScreenCommand(ScreenCommand::PeerShareStarted{e.id, e.width, e.height}));
                // Must follow the screen command: this moves the whole event away, and e is a
                // reference into it.
                send_event(routes.events, std::move(event), routes.waker);
            } else if constexpr (std::is_same_v<Event, NetEvent::PeerShareStopped>) {
                (void)routes.screen.try_send(ScreenCommand(ScreenCommand::PeerShareStopped{e.id}));
                send_event(routes.events, std::move(event), routes.waker);
            } else {
                send_event(routes.events, std::move(event), routes.waker);
            }
        },
        event.payload);
}

// A failed send does not end the session: a network that comes back within the transport's
// time-out carries on, and a longer outage ends through the transport's own disconnect.
void send_step(NetworkSession& session) {
    const auto failure = session.transport->send_packets();
    const std::uint64_t datagrams = session.transport->packet_counts().datagrams_sent;
    // A successful return may also mean that there was nothing to send, so the transport's running
    // count shows whether a datagram really left.
    const bool sent_any = datagrams != session.datagrams_sent;
    session.datagrams_sent = datagrams;
    if (!failure) {
        // The count survives idle passes. After three failures, a pass that sends nothing leaves
        // it at 3; the next one that sends logs 3 and clears it.
        if (session.failed_sends > 0 && sent_any) {
            log().info("Sending works again after {} failed sends", session.failed_sends);
            session.failed_sends = 0;
        }
        return;
    }
    // A full OS buffer is not counted as a failure, so it neither warns nor starts a run of
    // failures.
    if (failure->kind == transport::SendFailure::Kind::WouldBlock) {
        log().debug("send_packets: WouldBlock (OS buffer full), will retry next tick");
        return;
    }
    // Only the first failure of a run is warned about; this step repeats with the loop and would
    // otherwise fill the log during an outage.
    if (session.failed_sends == 0) {
        log().warn("Failed to send packets: {}", failure->message);
    }
    ++session.failed_sends;
}

// Steps 1 to 7; false when the transport failed or ended, so that nothing is received.
void update_and_receive(NetworkSession& session, Clock::time_point now) {
    transport::Client& client = *session.transport;
    // Held at zero or more, so that an instant earlier than the last update cannot give the
    // transport a negative duration.
    const auto elapsed = std::max(Clock::duration::zero(), now - session.last_update);
    session.last_update = now;
    client.update(std::chrono::duration<double>(elapsed));
    if (auto received = client.receive_packets(); !received) {
        log().error("Transport error: {}", received.error().message);
        // Events are only queued here. run_session_step routes them once this function has
        // returned, so an early return still delivers this one.
        session.events.emplace_back(NetEvent::Disconnected{received.error().message});
        return;
    }
    // Looked at after the packets are read, because the update or a packet just received may have
    // ended the connection.
    if (client.is_disconnected()) {
        const std::string reason =
            client.disconnect_reason() ? client.disconnect_reason()->description() : "disconnected";
        log().error("netcode transport disconnected: {}", reason);
        session.events.emplace_back(NetEvent::Disconnected{reason});
        return;
    }
    // The flag makes Connected appear once per session, although the transport stays connected on
    // later passes. It is queued before the channels are drained, so it comes ahead of events from
    // this pass's messages.
    if (client.is_connected() && !session.connected_announced) {
        session.connected_announced = true;
        session.events.emplace_back(NetEvent::Connected{});
    }
    for (const std::uint8_t channel : kReceiveOrder) {
        // Checked again before each message, so that draining stops if the connection ends while
        // one is being handled.
        while (!client.is_disconnected()) {
            auto message = client.receive_message(channel);
            if (!message) {
                break;
            }
            receive_message(session, channel, *message);
        }
    }
    send_step(session);
    if (now - session.last_stats >= kStatsInterval) {
        // The interval restarts even without a connection. If a report is skipped at 2 s and the
        // connection comes at 2.1 s, the first statistics follow at about 4 s.
        session.last_stats = now;
        if (client.is_connected()) {
            session.events.emplace_back(NetEvent::Stats{network_stats_from(client.network_info())});
        }
    }
}

}  // namespace

// Needs a filled slot. It steps the transport, routes the queued events and only then checks
// whether the connection is over; if so, it empties the slot and returns true, so that the caller
// can record the end of the session.
bool run_session_step(SessionSlot& slot, Clock::time_point now, EventRoutes routes) {
    NetworkSession& session = *slot;
    update_and_receive(session, now);
    std::vector<NetEvent> events = std::move(session.events);
    // A moved-from vector has no guaranteed content, so it is emptied explicitly before the next
    // pass adds to it.
    session.events.clear();
    for (NetEvent& event : events) {
        route(std::move(event), routes);
    }
    const transport::Client& client = *session.transport;
    // A client that is still connecting is neither connected nor disconnected, and keeps its
    // session.
    if (client.is_connected() || !client.is_disconnected()) {
        return false;
    }
    const auto reason = client.disconnect_reason();
    log().error("Connection lost — is_connected=false, is_connecting=false, disconnect_reason={}",
                reason ? reason->short_form() : std::string("none"));
    // Destroys the transport that client refers to, so the reason had to be read and logged before
    // this.
    slot.reset();
    // Comes after the routed events, so a Disconnected carrying the transport's own reason arrives
    // ahead of this general one.
    send_event(routes.events, NetEvent(NetEvent::Disconnected{"Connection lost"}), routes.waker);
    return true;
}

NetworkThread::NetworkThread(NetworkThreadInputs inputs, SessionSource source)
    : inputs_(std::move(inputs)), source_(std::move(source)) {}

bool NetworkThread::run_pass() {
    return run_pass(slot_ ? Clock::duration(kWaitWithSession)
                          : Clock::duration(kWaitWithoutSession));
}

// Waits up to the given time for a first command, takes further ones without waiting, then steps
// the session if there is one. A false result ends the thread's loop.
bool NetworkThread::run_pass(Clock::duration wait) {
    bool keep_running = true;
    auto handle = [this, &keep_running](NetCommand command) {
        const bool is_connect = std::holds_alternative<NetCommand::Connect>(command.payload);
        const bool is_disconnect = std::holds_alternative<NetCommand::Disconnect>(command.payload);
        // Read before the command runs, since handling it may empty or replace the slot. A Connect
        // that finds a session counts as the end of the old one, just as a Disconnect does.
        const bool had_session = slot_.has_value();
        if (!handle_network_command(std::move(command), slot_, inputs_.events, inputs_.waker,
                                    source_)) {
            keep_running = false;
        }
        if (had_session && (is_connect || is_disconnect)) {
            session_ended();
        }
    };
    auto first = inputs_.commands.recv_until(Clock::now() + wait);
    // A channel found closed here ends the loop at once. If it is found closed while draining
    // below, this pass still steps the session before the loop ends.
    if (first.status == platform::RecvStatus::Disconnected) {
        return false;
    }
    if (first.ok()) {
        handle(std::move(*first.value));
        // Starts at 1 because the command just handled counts towards the limit.
        for (std::size_t handled = 1; handled < kCommandsPerPass && keep_running; ++handled) {
            auto next = inputs_.commands.try_recv();
            if (next.status == platform::RecvStatus::Disconnected) {
                keep_running = false;
                break;
            }
            if (!next.ok()) {
                break;
            }
            handle(std::move(*next.value));
        }
    }
    if (slot_) {
        EventRoutes routes{inputs_.events, inputs_.voice, inputs_.screen, inputs_.waker};
        // Taken only now: the wait and a Connect's token fetch lie behind this instant.
        if (run_session_step(slot_, source_.now(), routes)) {
            session_ended();
        }
    }
    tell_screen_session_ended();
    return keep_running;
}

// Called on each pass that reaches its end, not just the one in which a session ended, so a
// message that met a full channel is tried again later.
void NetworkThread::tell_screen_session_ended() {
    if (!screen_session_ended_) {
        return;
    }
    // Sent and closed both settle the matter: a closed channel has nobody left to tell. Only a
    // full one keeps the flag set.
    if (inputs_.screen.try_send(ScreenCommand(ScreenCommand::SessionEnded{})) !=
        platform::SendStatus::Full) {
        screen_session_ended_ = false;
    }
}

}  // namespace client::network

namespace client {

void network_thread_entry(NetworkThreadInputs inputs) {
    // A session still present when the loop ends goes with the thread, without a goodbye.
    network::NetworkThread thread(std::move(inputs));
    while (thread.run_pass()) {
    }
}

}  // namespace client
