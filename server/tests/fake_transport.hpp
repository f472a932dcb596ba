/*
 * Tests drive one side of this class and the code under test the other, with both working on the
 * same map of connections. Messages pushed by a test wait in a queue per client and channel until
 * the relay receives them, and what the relay sends piles up in a list that the test takes away.
 * Connecting and dropping a client also queue events, which the relay reads in the order they
 * happened. A client must be connected before a test pushes to it or inspects it. Time has no
 * effect here, and sending packets merely counts the calls.
 */
#pragma once

// An in-memory transport::Server: tests connect clients, hand it their messages and read
// back what the relay queued, without sockets.

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "protocol/channels.hpp"
#include "protocol/messages.hpp"
#include "protocol/user_data.hpp"
#include "transport/server.hpp"

namespace server::testing {

// Indexed by channel number. The five entries must stay in step with the arrays in Connection and
// with the literal 5 in the bounds checks.
inline constexpr std::array<std::uint64_t, 5> kChannelLimits = {5'242'880, 262'144, 524'288,
                                                                10'485'760, 524'288};

struct SentMessage {
    std::uint8_t channel;
    transport::SharedBytes bytes;
};

class FakeTransport : public transport::Server {
  public:
    struct Connection {
        std::array<std::deque<transport::Bytes>, 5> inbound;
        std::vector<SentMessage> sent;
        // Starts at the full limits, and sending does not reduce it. A test that wants a congested
        // channel lowers the entry itself through connection().
        std::array<std::uint64_t, 5> available = kChannelLimits;
        // Holds default statistics at first; a test can reset it to act out a client that has none
        // yet.
        std::optional<transport::NetworkInfo> info = transport::NetworkInfo{};
        transport::UserData user_data{};
    };

    // Test controls.
    void connect(transport::ClientId id, std::string_view name) {
        // Bytes that the encoded name does not fill stay zero from the initialisation below.
        const auto data = protocol::encode_user_data(name);
        transport::UserData user_data{};
        std::copy(data.begin(), data.end(), user_data.begin());
        connect_raw(id, user_data);
    }
    // Takes the bytes as they are, so a test can also present user data that encode_user_data
    // would not produce. Connect an id once until it is dropped: a second call would keep the old
    // queues but list the id twice in order_.
    void connect_raw(transport::ClientId id, const transport::UserData& user_data) {
        connections_[id].user_data = user_data;
        order_.push_back(id);
        events_.push_back({transport::ServerEvent::Kind::ClientConnected, id, {}});
    }
    // The connection goes at once, together with unread and untaken messages, so by the time the
    // event is read the id no longer resolves.
    void drop(transport::ClientId id, transport::DisconnectReason reason = {}) {
        connections_.erase(id);
        std::erase(order_, id);
        events_.push_back({transport::ServerEvent::Kind::ClientDisconnected, id, reason});
    }
    // at() throws for an unknown id or a channel above 4, which exposes a mistake in the test; the
    // overrides below answer such input quietly.
    void push(transport::ClientId id, std::uint8_t channel, transport::Bytes bytes) {
        connections_.at(id).inbound.at(channel).push_back(std::move(bytes));
    }
    Connection& connection(transport::ClientId id) { return connections_.at(id); }
    // Everything queued for the client since the last call.
    std::vector<SentMessage> take_sent(transport::ClientId id) {
        return std::exchange(connections_.at(id).sent, {});
    }
    void fail_next_receive(std::string message) { receive_error_ = std::move(message); }
    int send_calls() const { return send_calls_; }

    // transport::Server
    void update(std::chrono::duration<double>) override {}
    platform::Result<void> receive_packets() override {
        if (receive_error_) {
            // The error is built before the reset because it reads the stored text. Clearing it
            // makes the failure happen once, and the next call succeeds.
            auto error = platform::fail(*receive_error_);
            receive_error_.reset();
            return error;
        }
        return {};
    }
    std::optional<transport::ServerEvent> next_event() override {
        if (events_.empty()) {
            return std::nullopt;
        }
        auto event = events_.front();
        events_.pop_front();
        return event;
    }
    std::vector<transport::ClientId> connected_clients() const override { return order_; }
    std::size_t connected_count() const override { return order_.size(); }
    bool is_connected(transport::ClientId id) const override { return connections_.contains(id); }
    std::optional<transport::Bytes> receive_message(transport::ClientId id,
                                                    std::uint8_t channel) override {
        const auto found = connections_.find(id);
        // The order matters: operator[] on the array does no bounds check, so the channel is
        // tested before it is used as an index.
        if (found == connections_.end() || channel >= 5 || found->second.inbound[channel].empty()) {
            return std::nullopt;
        }
        auto message = std::move(found->second.inbound[channel].front());
        found->second.inbound[channel].pop_front();
        return message;
    }
    void send_message(transport::ClientId id, std::uint8_t channel,
                      transport::SharedBytes message) override {
        const auto found = connections_.find(id);
        // A message for a client that is already gone is dropped without an error.
        if (found != connections_.end()) {
            found->second.sent.push_back({channel, std::move(message)});
        }
    }
    std::optional<std::uint64_t> channel_available_memory(transport::ClientId id,
                                                          std::uint8_t channel) const override {
        const auto found = connections_.find(id);
        if (found == connections_.end() || channel >= 5) {
            return std::nullopt;
        }
        return found->second.available[channel];
    }
    std::optional<transport::NetworkInfo> network_info(transport::ClientId id) const override {
        const auto found = connections_.find(id);
        return found == connections_.end() ? std::nullopt : found->second.info;
    }
    std::optional<transport::UserData> user_data(transport::ClientId id) const override {
        const auto found = connections_.find(id);
        if (found == connections_.end()) {
            return std::nullopt;
        }
        return found->second.user_data;
    }
    void disconnect(transport::ClientId id) override {
        // Goes through drop(), so the relay later reads a disconnect event for clients it removed
        // itself, too.
        drop(id, {transport::DisconnectReason::Kind::DisconnectedByServer});
    }
    void disconnect_all() override {
        // Walks a copy, because each disconnect erases its id from order_ and would invalidate an
        // iteration over the member itself.
        for (const auto id : std::vector(order_)) {
            disconnect(id);
        }
    }
    void send_packets() override { ++send_calls_; }
    std::vector<transport::Address> public_addresses() const override { return {}; }

  private:
    std::map<transport::ClientId, Connection> connections_;
    std::vector<transport::ClientId> order_;
    std::deque<transport::ServerEvent> events_;
    std::optional<std::string> receive_error_;
    int send_calls_ = 0;
};

}  // namespace server::testing
