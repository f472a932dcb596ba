#pragma once

// The network thread's parts: the session with its transport client, the command handler,
// the receive side and one pass of the loop, each usable on its own in tests.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/net_messages.hpp"
#include "client/network.hpp"
#include "client/screen_messages.hpp"
#include "client/voice_messages.hpp"
#include "client/waker.hpp"
#include "platform/channel.hpp"
#include "protocol/video.hpp"
#include "transport/client.hpp"

namespace client::network {

using Clock = std::chrono::steady_clock;

// One connection to a relay server, from Connect until it ends.
struct NetworkSession {
    NetworkSession(std::unique_ptr<transport::Client> transport, Clock::time_point now);

    // Says goodbye to the server: marks the transport client disconnected by us, updates it
    // and sends what is pending; failures no longer matter then.
    void close();

    std::unique_ptr<transport::Client> transport;
    std::vector<NetEvent> events;  // queued during a pass, routed at its end
    Clock::time_point last_update;
    Clock::time_point last_stats;
    std::unordered_map<std::uint64_t, std::string> user_names;
    protocol::Reassembler reassembler;
    bool last_speaking = false;
    bool connected_announced = false;
    // A send outage (a network that went away for a moment): failed send steps since the
    // last one that worked, and the transport's datagram count to tell when one did.
    std::uint64_t failed_sends = 0;
    std::uint64_t datagrams_sent = 0;
};

using SessionSlot = std::optional<NetworkSession>;

// Where a Connect gets its transport client and the thread its instants: the real connect
// steps and clock, or a test's script and simulated time.
struct SessionSource {
    using Opener = std::function<platform::Result<std::unique_ptr<transport::Client>>(
        const NetCommand::Connect&)>;
    Opener open;
    std::function<Clock::time_point()> now = [] { return Clock::now(); };

    SessionSource();
};

// Handles one command; false for Shutdown.
bool handle_network_command(NetCommand command, SessionSlot& slot,
                            platform::Sender<NetEvent>& events, const Waker& waker,
                            const SessionSource& source = {});

// The transport's channel table and per-update budget of a client.
transport::ConnectionConfig client_connection_config();

// Queues the events of one received message of a channel (0 to 4) on the session.
void receive_message(NetworkSession& session, std::uint8_t channel, protocol::ByteView message);

// Where a pass's events go.
struct EventRoutes {
    platform::Sender<NetEvent>& events;
    platform::Sender<VoiceCommand>& voice;
    platform::Sender<ScreenCommand>& screen;
    const Waker& waker;
};

// Steps 1 to 9 of a session pass at the given instant; true when the session was dropped
// because the connection is lost.
bool run_session_step(SessionSlot& slot, Clock::time_point now, EventRoutes routes);

// The network thread's loop, one pass at a time.
class NetworkThread {
  public:
    explicit NetworkThread(NetworkThreadInputs inputs, SessionSource source = {});

    // Waits for commands (1 ms with a session, 200 ms without), handles up to 64, then runs
    // the session step. False once the loop should end.
    bool run_pass();
    // The same with the command wait given, for tests.
    bool run_pass(Clock::duration wait);

    SessionSlot& session() { return slot_; }

  private:
    void session_ended() { screen_session_ended_ = true; }
    void tell_screen_session_ended();

    NetworkThreadInputs inputs_;
    SessionSource source_;
    SessionSlot slot_;
    bool screen_session_ended_ = false;
};

}  // namespace client::network
