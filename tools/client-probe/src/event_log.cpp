/*
 * Writes events as JSON lines and counts them by type under one mutex, so lines from several
 * threads do not mix and waiters see consistent counts.
 */
#include "event_log.hpp"

#include <time.h>

namespace client_probe {

double monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

void EventLog::print(const std::string& type, Json fields) {
    Json line{{"type", type}, {"mono_ms", monotonic_ms()}};
    for (auto& [key, value] : fields.items()) {
        line[key] = std::move(value);
    }
    std::lock_guard lock(mutex_);
    out_ << line.dump() << std::endl;
    ++counts_[type];
    printed_.notify_all();
}

bool EventLog::wait_for(const std::string& type, std::size_t mark,
                        std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    // The predicate compares totals, so an event printed between taking the mark and waiting still
    // counts: mark 2 is satisfied by a third.
    return printed_.wait_until(lock, stop, deadline, [&] { return counts_[type] > mark; });
}

std::size_t EventLog::count(const std::string& type) {
    std::lock_guard lock(mutex_);
    return counts_[type];
}

}  // namespace client_probe
