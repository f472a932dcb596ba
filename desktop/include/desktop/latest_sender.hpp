#pragma once

// A command sender of the UI thread that never blocks on slider values: while the worker's
// channel is full, only the latest value per target waits, and goes out once there is room.
// Every other command is a blocking send after the waiting values, so the order holds.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/channel.hpp"

namespace desktop {

template <typename Command>
class LatestSender {
  public:
    explicit LatestSender(platform::Sender<Command>& sender) : sender_(sender) {}
    LatestSender(const LatestSender&) = delete;
    LatestSender& operator=(const LatestSender&) = delete;

    // A value for one target (the command's kind and `target`, e.g. a user id): sent at once
    // when nothing waits and there is room, else it replaces the waiting value of its target.
    void send_latest(Command command, std::uint64_t target = 0) {
        const Key key{command.payload.index(), target};
        if (waiting_.empty() &&
            sender_.try_send(std::move(command)) != platform::SendStatus::Full) {
            return;
        }
        for (auto& [waiting_key, value] : waiting_) {
            if (waiting_key == key) {
                value = std::move(command);
                return;
            }
        }
        waiting_.emplace_back(key, std::move(command));
    }

    // Blocking, after the waiting values; a command whose worker has gone is dropped.
    void send(Command command) {
        for (auto& entry : waiting_) {
            sender_.send(std::move(entry.second));
        }
        waiting_.clear();
        sender_.send(std::move(command));
    }

    // Sends the waiting values while there is room; true when none is left.
    bool flush() {
        std::size_t sent = 0;
        while (sent < waiting_.size() &&
               sender_.try_send(std::move(waiting_[sent].second)) != platform::SendStatus::Full) {
            ++sent;
        }
        waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(sent));
        return waiting_.empty();
    }

    bool waiting() const { return !waiting_.empty(); }
    // At shutdown: the worker is about to stop, the values are in the settings.
    void drop_waiting() { waiting_.clear(); }

  private:
    using Key = std::pair<std::size_t, std::uint64_t>;
    platform::Sender<Command>& sender_;
    std::vector<std::pair<Key, Command>> waiting_;
};

}  // namespace desktop
