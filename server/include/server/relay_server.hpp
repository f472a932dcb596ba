#pragma once

// The relay's whole run-time state and its tick; the main loop owns one.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "platform/result.hpp"
#include "server/config.hpp"
#include "transport/server.hpp"

namespace server {

class RelayServer {
  public:
    using Clock = std::chrono::steady_clock;

    RelayServer(Config config, std::unique_ptr<transport::Server> transport);
    // As above with the monotonic clock replaced (tests drive time this way).
    RelayServer(Config config, std::unique_ptr<transport::Server> transport,
                std::function<Clock::time_point()> clock);
    ~RelayServer();
    RelayServer(const RelayServer&) = delete;
    RelayServer& operator=(const RelayServer&) = delete;

    // One complete relay step; fails only with the transport's socket error.
    platform::Result<void> tick();
    // As tick(), at a given instant (tests drive time this way).
    platform::Result<void> tick_at(Clock::time_point now);

    std::size_t connected_count() const;
    // When media (voice, video, stream sound) last arrived; paces the main loop.
    Clock::time_point last_media() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace server
