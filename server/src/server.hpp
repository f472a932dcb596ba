/*
 * Keeps what the relay remembers between ticks: the transport that carries messages, the voice and
 * stream relays, per-client tables keyed by ClientId, and running counters. RelayServer::State is
 * a nested type defined in this internal header, so that several source files can implement its
 * methods; stats.cpp supplies the pressure check and the statistics report. Those methods have no
 * state of their own and meet through these members, so a counter or name changed in one step is
 * what a later step reads.
 */
#pragma once

// The relay state behind RelayServer and the steps of one tick.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <spdlog/spdlog.h>

#include "line_budget.hpp"
#include "protocol/messages.hpp"
#include "relay.hpp"
#include "server/config.hpp"
#include "server/relay_server.hpp"
#include "transport/server.hpp"

namespace server {

using ClientId = transport::ClientId;

struct VoiceState {
    bool muted = false;
    bool deafened = false;
};

struct RelayServer::State {
    State(Config config, std::unique_ptr<transport::Server> transport,
          std::function<Clock::time_point()> clock);

    // A failed tick need not end the server: the main loop in startup.cpp logs the error it gets
    // from RelayServer and ticks again.
    platform::Result<void> tick(Clock::time_point now);

    // Client lifecycle.
    void connect(ClientId id);
    void disconnect(ClientId id, const transport::DisconnectReason& reason);
    std::string name_from_user_data(ClientId id) const;

    // Control messages.
    void handle_control_messages(Clock::time_point now);
    void handle(ClientId sender, const protocol::ClientMessage& message, Clock::time_point now);
    void handle_chat_image(ClientId sender, const std::vector<std::uint8_t>& png,
                           Clock::time_point now);
    void handle_start_share(ClientId sender, std::uint16_t width, std::uint16_t height);
    void handle_subscribe(ClientId viewer, ClientId sharer);

    // Keyframes and feedback.
    void forward_keyframe_request(ClientId sharer, ClientId viewer);
    void forward_pending_keyframe_requests();
    void send_stream_feedback();

    // Periodic reports.
    void check_control_pressure();
    void log_statistics();

    // Addressing.
    void broadcast(const protocol::ServerMessage& message);
    void broadcast_except(ClientId skipped, const protocol::ServerMessage& message);
    void send_to(ClientId id, const protocol::ServerMessage& message);
    std::string display_name(ClientId id) const;
    // Whether a line about what this client sent may be logged in this tick (see LineBudget).
    bool may_log_about(ClientId id) { return client_lines.allow(id, last_tick); }

    // Members are initialised in the order written here and destroyed in reverse, so the transport
    // exists before the relays and outlives them. Keep that in mind before moving a line.
    Config config;
    std::unique_ptr<transport::Server> transport;
    std::function<Clock::time_point()> clock;
    relay::StreamRelay stream_relay;
    relay::VoiceRelay voice_relay;
    std::shared_ptr<spdlog::logger> server_log;
    std::shared_ptr<spdlog::logger> relay_log;
    LineBudget<ClientId, Clock> client_lines;

    // may_log_about() measures its budget against this value instead of reading the clock, so its
    // calls see one and the same moment until this is moved on.
    Clock::time_point last_tick;
    Clock::time_point last_stats;
    Clock::time_point last_pressure_check;
    Clock::time_point last_feedback;
    Clock::time_point last_media;

    std::unordered_map<ClientId, std::string> names;
    std::unordered_map<ClientId, VoiceState> voice_states;
    // A set of ids beside the per-client flag in VoiceState::deafened; a change to how deafening
    // works has to consider both.
    relay::ClientSet deafened;
    std::unordered_map<ClientId, std::deque<Clock::time_point>> image_windows;
    // This counter and the two below start at zero, and log_statistics() reads them without
    // resetting them, so it reports totals and not amounts per interval.
    std::uint64_t text_messages = 0;
    std::uint64_t control_bytes_sent = 0;
    std::uint64_t control_bytes_received = 0;
};

// Whole seconds from `since` to `now`, zero when `now` is earlier.
std::int64_t whole_seconds(RelayServer::Clock::time_point since,
                           RelayServer::Clock::time_point now);

}  // namespace server
