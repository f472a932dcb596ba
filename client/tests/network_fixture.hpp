/*
 * Runs the session exchange on the caller's thread in simulated time, so a test decides exactly
 * how far it goes. A pass moves the simulated network and the clock by one tick, lets the server
 * work, then runs the session step, whose results land in bounded channels that the test drains
 * when it likes. Messages the server sends are merely queued until a later pass carries them. The
 * session keeps a reference to its outputs, so those must be created first and outlive it.
 */
#pragma once

// A network session over the transport's simulated network, with an in-process server that
// stands in for dovrel, the thread's three output channels, and the log lines it wrote.

#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/channels.hpp"
#include "client/network_session.hpp"
#include "platform/log.hpp"
#include "protocol/channels.hpp"
#include "protocol/messages.hpp"
#include "protocol/user_data.hpp"
#include "transport/server.hpp"
#include "transport/simulator.hpp"

namespace client::network::testing {

using namespace std::chrono_literals;

// The lines logged under "client::network" while it lives, as "<level> <text>".
class NetworkLog {
  public:
    // The ring keeps the last 4096 lines; older ones are overwritten.
    NetworkLog() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)) {
        sink_->set_pattern("%l %v");
        auto& log = platform::logger("client::network");
        log.sinks().push_back(sink_);
        // Saved before the level is lowered to trace, so the destructor can put it back and later
        // tests log as before.
        previous_ = log.level();
        log.set_level(spdlog::level::trace);
    }
    ~NetworkLog() {
        auto& log = platform::logger("client::network");
        // Removes just this object's sink by comparing pointers. The list is not locked, so no
        // other thread may be logging to it here or in the constructor.
        std::erase(log.sinks(), sink_);
        log.set_level(previous_);
    }
    std::vector<std::string> lines() const {
        auto lines = sink_->last_formatted();
        for (auto& line : lines) {
            // The formatter ends its lines with a line break; without this trimming the exact
            // comparison in count() would match nothing.
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
                line.pop_back();
            }
        }
        return lines;
    }
    std::size_t count(const std::string& line) const {
        const auto all = lines();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
    }

  private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    spdlog::level::level_enum previous_ = spdlog::level::info;
};

inline transport::Address sim_address(const char* text) {
    return transport::Address::parse(text).value();
}

// The output ends of a network thread, with their capacities shrinkable for full channels.
struct Outputs {
    explicit Outputs(std::size_t voice_capacity = VOICE_COMMAND_CAPACITY,
                     std::size_t screen_capacity = SCREEN_COMMAND_CAPACITY) {
        auto [e_tx, e_rx] = platform::bounded<NetEvent>(NET_EVENT_CAPACITY);
        auto [v_tx, v_rx] = platform::bounded<VoiceCommand>(voice_capacity);
        auto [s_tx, s_rx] = platform::bounded<ScreenCommand>(screen_capacity);
        events_tx.emplace(std::move(e_tx));
        events.emplace(std::move(e_rx));
        voice_tx.emplace(std::move(v_tx));
        voice.emplace(std::move(v_rx));
        screen_tx.emplace(std::move(s_tx));
        screen.emplace(std::move(s_rx));
        // Captures `this`, so an Outputs must stay where it was constructed: a moved or copied one
        // would go on counting in the old object.
        waker = Waker([this] { ++wakes; });
    }
    EventRoutes routes() { return EventRoutes{*events_tx, *voice_tx, *screen_tx, waker}; }

    std::vector<NetEvent> take_events() {
        std::vector<NetEvent> out;
        // Stops at the first empty result and never waits. The messages are moved out, so the next
        // call returns just what has arrived since.
        while (auto event = events->try_recv()) {
            out.push_back(std::move(*event.value));
        }
        return out;
    }
    std::vector<ScreenCommand> take_screen() {
        std::vector<ScreenCommand> out;
        while (auto command = screen->try_recv()) {
            out.push_back(std::move(*command.value));
        }
        return out;
    }
    std::vector<VoiceCommand> take_voice() {
        std::vector<VoiceCommand> out;
        while (auto command = voice->try_recv()) {
            out.push_back(std::move(*command.value));
        }
        return out;
    }

    std::optional<platform::Sender<NetEvent>> events_tx;
    std::optional<platform::Receiver<NetEvent>> events;
    std::optional<platform::Sender<VoiceCommand>> voice_tx;
    std::optional<platform::Receiver<VoiceCommand>> voice;
    std::optional<platform::Sender<ScreenCommand>> screen_tx;
    std::optional<platform::Receiver<ScreenCommand>> screen;
    // Not atomic: read it when no other thread can be running the waker.
    int wakes = 0;
    Waker waker;
};

// Returns copies in their original order; Message is deduced, so callers name just the
// alternative.
template <typename Alternative, typename Message>
std::vector<Alternative> of_kind(const std::vector<Message>& messages) {
    std::vector<Alternative> out;
    for (const auto& message : messages) {
        if (const auto* wanted = std::get_if<Alternative>(&message.payload)) {
            out.push_back(*wanted);
        }
    }
    return out;
}

// A session whose transport talks over the simulator to an in-process open-mode server.
class SimulatedSession {
  public:
    static constexpr double kEpoch = 1.8e9;
    static constexpr auto kTick = 10ms;

    explicit SimulatedSession(Outputs& outputs, std::string name = "Tester") : outputs_(outputs) {
        transport::ServerSetup setup{std::chrono::duration<double>(kEpoch),
                                     64,
                                     protocol::PROTOCOL_ID,
                                     {server_address},
                                     std::nullopt};
        server = transport::Server::create_on_link(setup, client_connection_config(),
                                                   sim.endpoint(server_address))
                     .value();
        reconnect(std::move(name));
    }

    // A fresh session in the slot, as a Connect makes it.
    void reconnect(std::string name = "Tester") {
        // Raised first, so the first session has id 101 and a host address ending in 102. A
        // reconnect thus looks like a new client to the server, which may still hold the old one.
        ++client_id;
        // Adds the simulated time passed so far, keeping the client's clock level with the
        // server's, which update() has moved on from the same base.
        transport::OpenConnect connect{server_address, client_id, protocol::encode_user_data(name),
                                       protocol::PROTOCOL_ID,
                                       std::chrono::duration<double>(kEpoch + elapsed_seconds())};
        auto client = transport::Client::open_on_link(
                          connect, client_connection_config(),
                          sim.endpoint(sim_address(
                              ("10.0.0." + std::to_string(client_id + 1) + ":4000").c_str())))
                          .value();
        slot.emplace(std::move(client), now);
    }

    // One pass: the network moves a tick, the server works, then the session step runs.
    bool pass() {
        // The network, the session's clock and the server must move by the same amount, or
        // timeouts and resends would be judged against different times.
        sim.advance(kTick);
        now += kTick;
        server->update(kTick);
        EXPECT_TRUE(server->receive_packets().ok());
        while (auto event = server->next_event()) {
            server_events.push_back(*event);
            // The hook runs before send_packets(), so what it queues can leave in this same pass.
            if (event->kind == transport::ServerEvent::Kind::ClientConnected && on_connected) {
                on_connected();
            }
        }
        server->send_packets();
        if (!slot) {
            return true;
        }
        // True means that the session has ended and the slot is empty, which is also the answer
        // above when there was none.
        return run_session_step(slot, now, outputs_.routes());
    }

    // Passes until the server sees the client connected and the session has said so.
    void connect() {
        // Gives up after 500 passes, 5 s of simulated time.
        for (int i = 0; i < 500 && !(slot && slot->connected_announced); ++i) {
            pass();
        }
        // A fatal failure leaves just this helper, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(slot && slot->connected_announced);
        ASSERT_TRUE(server->is_connected(client_id));
    }

    void server_sends(const protocol::ServerMessage& message) {
        auto bytes = protocol::encode_server_message(message);
        ASSERT_TRUE(bytes.has_value());
        server->send_message(client_id, protocol::channel_of(message),
                             transport::share(std::move(*bytes)));
    }
    void server_sends_raw(std::uint8_t channel, transport::Bytes bytes) {
        server->send_message(client_id, channel, transport::share(std::move(bytes)));
    }

    // Every message the server got on the channel, after a few passes.
    std::vector<transport::Bytes> server_received(std::uint8_t channel, int passes = 5) {
        std::vector<transport::Bytes> out;
        for (int i = 0; i < passes; ++i) {
            pass();
            while (auto message = server->receive_message(client_id, channel)) {
                out.push_back(std::move(*message));
            }
        }
        return out;
    }

    double elapsed_seconds() const { return std::chrono::duration<double>(now - start).count(); }

    transport::Address server_address = sim_address("10.0.0.1:9000");
    // Declared before the server and the slot, so it is destroyed after them and their endpoints
    // do not outlast it.
    transport::NetworkSimulator sim{7};
    std::unique_ptr<transport::Server> server;
    transport::ClientId client_id = 100;
    Clock::time_point start = Clock::now();
    Clock::time_point now = start;
    SessionSlot slot;
    std::vector<transport::ServerEvent> server_events;
    std::function<void()> on_connected;  // runs as the server sees the client connect

  private:
    Outputs& outputs_;
};

}  // namespace client::network::testing
