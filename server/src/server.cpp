/*
 * Runs the relay one tick at a time. RelayServer owns a State and passes its calls on, and
 * State::tick takes in packets, applies connects and disconnects, handles control messages, relays
 * media and finally sends what was queued. Control messages leave through send_to, broadcast and
 * broadcast_except, which also add up the bytes queued. The names, shares and voice states kept in
 * State are what connect tells a newcomer and what disconnect has to clear, so a new kind of
 * per-client state usually concerns both.
 */
#include "server.hpp"

#include <spdlog/spdlog.h>

#include <utility>

#include "log_text.hpp"
#include "protocol/channels.hpp"
#include "protocol/user_data.hpp"
#include "server/logging.hpp"

namespace server {
namespace {

// Enough for anything a person does; a flood from one client is counted, not written out.
constexpr std::uint64_t kClientLinesPerSecond = 20;

// Adds a second line below the disconnect summary. Ends requested by either side are logged as
// info, the other cases as warnings.
void log_disconnect_details(spdlog::logger& log, const transport::DisconnectReason& reason) {
    using Kind = transport::DisconnectReason::Kind;
    switch (reason.kind) {
        case Kind::Timeout:
        case Kind::SocketError:
            log.warn("  → Transport-level disconnect (netcode timeout or socket error)");
            return;
        case Kind::DisconnectedByClient:
            log.info("  → Clean disconnect initiated by the client");
            return;
        case Kind::DisconnectedByServer:
            log.info("  → Server kicked this client");
            return;
        case Kind::SendChannelError:
            log.warn("  → Send channel error on {} (id={}): {}",
                     protocol::channel_name(reason.channel), reason.channel,
                     transport::short_form(reason.channel_error));
            log.warn("  → This usually means the channel's max_memory_usage_bytes was exceeded.");
            return;
        case Kind::ReceiveChannelError:
            log.warn("  → Receive channel error on {} (id={}): {}",
                     protocol::channel_name(reason.channel), reason.channel,
                     transport::short_form(reason.channel_error));
            return;
        // A kind without a case of its own still leaves a line with its short form.
        default:
            log.warn("  → Reason details: {}", reason.short_form());
            return;
    }
}

std::string fallback_name(ClientId id) {
    return fmt::format("User{}", id);
}

}  // namespace

// Rounds down, so 1.9 s gives 1. A time before the start gives 0, so the result is never negative
// and tick can cast it to unsigned.
std::int64_t whole_seconds(RelayServer::Clock::time_point since,
                           RelayServer::Clock::time_point now) {
    if (now <= since) {
        return 0;
    }
    return std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
}

// clock_in has been moved from once clock is set, so stream_relay takes its copy from the member,
// and clock must be declared before stream_relay. The limiter's callback keeps a pointer to this
// State, which therefore must stay at one address; RelayServer holds it through a unique_ptr.
RelayServer::State::State(Config config_in, std::unique_ptr<transport::Server> transport_in,
                          std::function<Clock::time_point()> clock_in)
    : config(std::move(config_in)),
      transport(std::move(transport_in)),
      clock(std::move(clock_in)),
      stream_relay(clock),
      server_log(logger("server::server")),
      relay_log(logger("server::relay")),
      client_lines(kClientLinesPerSecond, [this](ClientId id, std::uint64_t held_back) {
          server_log->warn("{} more lines about {} ({}) not logged: over {} a second", held_back,
                           escape_log_text(display_name(id)), id, kClientLinesPerSecond);
      }) {
    // All timers start at construction, so the periodic work first falls due one interval later
    // and not on the first tick.
    const auto now = clock();
    last_tick = now;
    last_stats = now;
    last_pressure_check = now;
    last_feedback = now;
    last_media = now;
}

platform::Result<void> RelayServer::State::tick(Clock::time_point now) {
    // A time earlier than the last tick counts as zero elapsed, so the transport is never given a
    // negative duration.
    const auto elapsed = now > last_tick ? now - last_tick : Clock::duration::zero();
    last_tick = now;

    transport->update(std::chrono::duration<double>(elapsed));
    // An error ends the tick here: events, relaying and sending are all skipped.
    if (auto received = transport->receive_packets(); !received) {
        return received.error();
    }
    // Connects and disconnects are applied before control messages are read, so a new client
    // already has its name and a departed one is gone from the state.
    while (auto event = transport->next_event()) {
        if (event->kind == transport::ServerEvent::Kind::ClientConnected) {
            connect(event->client_id);
        } else {
            disconnect(event->client_id, event->reason);
        }
    }

    handle_control_messages(now);
    client_lines.flush(now);

    const auto media_before =
        voice_relay.received + stream_relay.video_received + stream_relay.system_audio_received;
    relay::relay_voice(*transport, transport->connected_clients(), deafened, voice_relay);
    relay::relay_video(*transport, transport->connected_clients(), stream_relay);
    relay::relay_system_audio(*transport, transport->connected_clients(), stream_relay);
    // Received counters include malformed and undeliverable records, so last_media moves whenever
    // media arrives, even if nothing was forwarded.
    if (voice_relay.received + stream_relay.video_received + stream_relay.system_audio_received !=
        media_before) {
        last_media = now;
    }

    // Comes after relay_video, whose backpressure step adds to the pending list, so new requests
    // are handled in the same tick.
    forward_pending_keyframe_requests();
    if (whole_seconds(last_feedback, now) >= 1) {
        send_stream_feedback();
        // Restarts from this tick's time, so a long pause leads to one run and not to several
        // catching up.
        last_feedback = now;
    }
    if (whole_seconds(last_pressure_check, now) >= 1) {
        check_control_pressure();
        last_pressure_check = now;
    }

    // Follows every step above that queues messages, so their output leaves in this tick.
    transport->send_packets();

    // An interval of 0 holds on every tick, which logs statistics each time.
    if (static_cast<std::uint64_t>(whole_seconds(last_stats, now)) >=
        config.logging.stats_interval_secs) {
        log_statistics();
        last_stats = now;
    }
    return {};
}

// Falls back to a name such as User42 when the user data is absent, cannot be decoded, or holds a
// name that sanitizing leaves empty.
std::string RelayServer::State::name_from_user_data(ClientId id) const {
    if (const auto user_data = transport->user_data(id)) {
        if (const auto stored = protocol::decode_user_data(*user_data)) {
            auto cleaned = protocol::sanitize_name(*stored);
            if (!cleaned.empty()) {
                return cleaned;
            }
        }
    }
    return fallback_name(id);
}

void RelayServer::State::connect(ClientId id) {
    const auto name = name_from_user_data(id);
    server_log->info("{} ({}) connected", escape_log_text(name), id);
    // Stored before the welcome is built, so the newcomer finds itself in the user list. The name
    // is kept unescaped; escaping is applied only for the log.
    names[id] = name;

    protocol::server::Welcome welcome;
    welcome.users.insert(names.begin(), names.end());
    welcome.own_id = id;
    welcome.server_name = config.server.name;
    welcome.greeting = config.server.greeting_message;
    send_to(id, welcome);
    // The newcomer missed the earlier announcements, so current shares and voice states are
    // replayed to it alone.
    for (const auto& [sharer, size] : stream_relay.sharers) {
        send_to(id, protocol::server::ShareStarted{sharer, size.width, size.height});
    }
    for (const auto& [user, state] : voice_states) {
        send_to(id, protocol::server::VoiceState{user, state.muted, state.deafened});
    }
    broadcast_except(id, protocol::server::UserJoined{id, name});
}

void RelayServer::State::disconnect(ClientId id, const transport::DisconnectReason& reason) {
    client_lines.forget(id);  // while its name is still known
    // Used when the client has no stored name, so the log line and the broadcast still go out.
    std::string name = fallback_name(id);
    if (const auto entry = names.find(id); entry != names.end()) {
        name = std::move(entry->second);
        names.erase(entry);
    }
    // These entries are keyed by client id; left in place, they would apply to a later client with
    // the same id.
    voice_states.erase(id);
    deafened.erase(id);
    image_windows.erase(id);

    server_log->warn("CLIENT DISCONNECTED: {} ({}) reason={} display=\"{}\"", escape_log_text(name),
                     id, reason.short_form(), reason.description());
    log_disconnect_details(*server_log, reason);

    // remove_client also clears the client as a viewer, but only a sharer's departure is announced
    // as a stopped share, ahead of the message that the user left.
    if (stream_relay.remove_client(id)) {
        broadcast(protocol::server::ShareStopped{id});
    }
    broadcast(protocol::server::UserLeft{id});
}

void RelayServer::State::send_to(ClientId id, const protocol::ServerMessage& message) {
    auto bytes = protocol::encode_server_message(message);
    // A message that cannot be encoded is dropped without a log line and adds nothing to the byte
    // count.
    if (!bytes) {
        return;
    }
    control_bytes_sent += bytes->size();
    transport->send_message(id, protocol::channel_of(message), transport::share(std::move(*bytes)));
}

void RelayServer::State::broadcast(const protocol::ServerMessage& message) {
    auto bytes = protocol::encode_server_message(message);
    if (!bytes) {
        return;
    }
    const auto recipients = transport->connected_clients();
    // Counted before the bytes are moved into the shared buffer. A 50-byte message to three
    // clients adds 150, though it is encoded only once.
    control_bytes_sent += bytes->size() * recipients.size();
    const auto shared = transport::share(std::move(*bytes));
    const auto channel = protocol::channel_of(message);
    for (const ClientId id : recipients) {
        transport->send_message(id, channel, shared);
    }
}

void RelayServer::State::broadcast_except(ClientId skipped,
                                          const protocol::ServerMessage& message) {
    auto bytes = protocol::encode_server_message(message);
    if (!bytes) {
        return;
    }
    const auto shared = transport::share(std::move(*bytes));
    const auto channel = protocol::channel_of(message);
    for (const ClientId id : transport->connected_clients()) {
        if (id == skipped) {
            continue;
        }
        // Added per recipient, because the skipped client may or may not be among the connected
        // ones.
        control_bytes_sent += shared->size();
        transport->send_message(id, channel, shared);
    }
}

// Returns the name as stored, so a caller that logs it has to escape it, as the held-back lines
// callback does.
std::string RelayServer::State::display_name(ClientId id) const {
    const auto entry = names.find(id);
    return entry != names.end() ? entry->second : fallback_name(id);
}

RelayServer::RelayServer(Config config, std::unique_ptr<transport::Server> transport)
    : RelayServer(std::move(config), std::move(transport), [] { return Clock::now(); }) {}

RelayServer::RelayServer(Config config, std::unique_ptr<transport::Server> transport,
                         std::function<Clock::time_point()> clock)
    : state_(std::make_unique<State>(std::move(config), std::move(transport), std::move(clock))) {}

// Defined where State is a complete type, which unique_ptr needs in order to delete it.
RelayServer::~RelayServer() = default;

platform::Result<void> RelayServer::tick() {
    return state_->tick(state_->clock());
}

// Takes the caller's time in place of the clock's. The stored times are compared across both kinds
// of tick, so the values must come from the same time line.
platform::Result<void> RelayServer::tick_at(Clock::time_point now) {
    return state_->tick(now);
}

std::size_t RelayServer::connected_count() const {
    return state_->transport->connected_count();
}

// Until the first media arrives, this is the time of construction.
RelayServer::Clock::time_point RelayServer::last_media() const {
    return state_->last_media;
}

}  // namespace server
