/*
 * Drives a relay one tick at a time against a fake transport, so a test decides what arrives, how
 * far the clock moves and when the relay gets to act. start() builds the relay from config_,
 * connect() and send() put input on the transport, tick() lets the relay work through it, and
 * control_for() and media_for() collect what it queued in reply. Both collectors empty the same
 * per-client queue, so what one of them filters out is gone for the other. Log lines travel
 * separately, through a sink that SetUp() installs and TearDown() removes.
 */
#pragma once

// A RelayServer over the fake transport, a hand-driven clock and a capture of log lines.

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_transport.hpp"
#include "logging_setup.hpp"
#include "protocol/messages.hpp"
#include "server/logging.hpp"
#include "server/relay_server.hpp"

namespace server::testing {

struct LogLine {
    std::string target;
    spdlog::level::level_enum level;
    std::string text;
};

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::vector<LogLine> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

  protected:
    // base_sink holds mutex_ while it calls this, so locking it here as lines() and clear() do
    // would deadlock.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // The name and payload in a log_msg are views that are good only during the call, hence
        // the copies. The payload is the bare message without the formatter's pattern, so tests
        // can compare exact text.
        lines_.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                          std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

  private:
    std::vector<LogLine> lines_;
};

class RelayFixture : public ::testing::Test {
  protected:
    using Clock = RelayServer::Clock;

    void SetUp() override {
        // Lets lines of every level reach the sink; TearDown() puts the level back to info for the
        // tests that follow.
        set_log_level(spdlog::level::trace);
        add_log_sink(sink_);
        // An hour keeps statistics out of tests that move the clock by seconds. A test that wants
        // them sets its own interval before start().
        config_.logging.stats_interval_secs = 3600;
    }
    void TearDown() override {
        remove_log_sink(sink_);
        set_log_level(spdlog::level::info);
    }

    // Builds the relay; call after adjusting config_.
    void start() {
        // The plain pointer is taken before ownership moves to the relay, so transport_ is good
        // only while relay_ lives. The clock callback reads now_ at each call, which is how
        // advance() reaches a relay already built.
        auto fake = std::make_unique<FakeTransport>();
        transport_ = fake.get();
        relay_ = std::make_unique<RelayServer>(config_, std::move(fake), [this] { return now_; });
    }

    // Builds the relay with the given clients connected as "user<id>"; the control messages
    // queued so far and the log lines are dropped.
    void start_with(std::initializer_list<transport::ClientId> ids) {
        start();
        for (const auto id : ids) {
            connect(id, "user" + std::to_string(id));
        }
        // Runs after all the connects, because each later join also queues a message for those
        // already connected.
        for (const auto id : ids) {
            control_for(id);
        }
        sink_->clear();
    }

    // A failed assertion here returns from this helper only; the calling test carries on, marked
    // as failed.
    void tick() { ASSERT_TRUE(relay_->tick().ok()); }
    void advance(std::chrono::milliseconds ms) { now_ += ms; }

    void connect(transport::ClientId id, std::string_view name) {
        transport_->connect(id, name);
        tick();
    }
    // Does not tick, unlike connect(), so a test can line up several messages for one tick.
    void send(transport::ClientId id, const protocol::ClientMessage& message) {
        auto bytes = protocol::encode_client_message(message);
        ASSERT_TRUE(bytes.has_value());
        transport_->push(id, protocol::channel_of(message), std::move(*bytes));
    }

    // The control messages queued for a client since the last call, decoded, in order.
    std::vector<protocol::ServerMessage> control_for(transport::ClientId id) {
        std::vector<protocol::ServerMessage> out;
        for (const auto& sent : transport_->take_sent(id)) {
            // Channels above this one carry media. Skipped entries have already been taken off the
            // queue and will not show up in a later media_for().
            if (sent.channel > protocol::CHANNEL_SIGNAL) {
                continue;
            }
            auto decoded = protocol::decode_server_message(*sent.bytes);
            EXPECT_TRUE(decoded.ok());
            if (decoded.ok()) {
                EXPECT_EQ(sent.channel, protocol::channel_of(*decoded));
                out.push_back(std::move(*decoded));
            }
        }
        return out;
    }
    // The media records queued for a client on one channel since the last call.
    std::vector<transport::Bytes> media_for(transport::ClientId id, std::uint8_t channel) {
        std::vector<transport::Bytes> out;
        for (const auto& sent : transport_->take_sent(id)) {
            if (sent.channel == channel) {
                out.push_back(*sent.bytes);
            }
        }
        return out;
    }
    // Keeps the messages of one type in their original order and ignores the rest.
    template <typename M>
    static std::vector<M> only(const std::vector<protocol::ServerMessage>& messages) {
        std::vector<M> out;
        for (const auto& message : messages) {
            if (const auto* m = std::get_if<M>(&message)) {
                out.push_back(*m);
            }
        }
        return out;
    }

    // Matches a part of the text, while logged() needs the whole line to be equal.
    std::vector<LogLine> lines_with(std::string_view needle) {
        std::vector<LogLine> out;
        for (auto& line : sink_->lines()) {
            if (line.text.find(needle) != std::string::npos) {
                out.push_back(line);
            }
        }
        return out;
    }
    bool logged(std::string_view text) {
        for (const auto& line : sink_->lines()) {
            if (line.text == text) {
                return true;
            }
        }
        return false;
    }

    Config config_;
    Clock::time_point now_ = Clock::time_point{} + std::chrono::hours(1);
    FakeTransport* transport_ = nullptr;
    std::unique_ptr<RelayServer> relay_;
    std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
};

}  // namespace server::testing
