#pragma once

// A per-sender budget of log lines: at most a fixed number a second from one sender, the rest
// counted and reported once the second is over, so that one client cannot fill the disk.

#include <chrono>
#include <cstdint>
#include <functional>
#include <unordered_map>

namespace server {

template <typename Key, typename Clock = std::chrono::steady_clock>
class LineBudget {
  public:
    // Told of each sender's second that ended with lines held back, with their number.
    using Report = std::function<void(const Key&, std::uint64_t held_back)>;

    LineBudget(std::uint64_t lines_per_second, Report report)
        : lines_per_second_(lines_per_second), report_(std::move(report)) {}

    // Whether a line of this sender may be logged now; when not, it is counted.
    bool allow(const Key& key, typename Clock::time_point now) {
        auto [found, fresh] = windows_.try_emplace(key, Window{now, 0, 0});
        Window& window = found->second;
        if (!fresh && now - window.start >= std::chrono::seconds(1)) {
            end(key, window);
            window = Window{now, 0, 0};
        }
        if (window.lines < lines_per_second_) {
            ++window.lines;
            return true;
        }
        ++window.held_back;
        return false;
    }

    // Ends every second that is over: reports what it held back and forgets the sender.
    void flush(typename Clock::time_point now) {
        for (auto it = windows_.begin(); it != windows_.end();) {
            if (now - it->second.start >= std::chrono::seconds(1)) {
                end(it->first, it->second);
                it = windows_.erase(it);
            } else {
                ++it;
            }
        }
    }

    // A sender that is gone: what it still had held back is reported now.
    void forget(const Key& key) {
        if (auto found = windows_.find(key); found != windows_.end()) {
            end(key, found->second);
            windows_.erase(found);
        }
    }

  private:
    struct Window {
        typename Clock::time_point start;
        std::uint64_t lines;
        std::uint64_t held_back;
    };

    void end(const Key& key, const Window& window) {
        if (window.held_back > 0) {
            report_(key, window.held_back);
        }
    }

    std::uint64_t lines_per_second_;
    Report report_;
    std::unordered_map<Key, Window> windows_;
};

}  // namespace server
