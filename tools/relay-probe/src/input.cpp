/*
 * Cuts the bytes of a file descriptor into lines on a background thread and queues them for a
 * consumer that polls without waiting. The queue and the end flag are shared under one mutex,
 * while the unfinished line stays local to the thread.
 */
#include "input.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace relay_probe {

// thread_ is the last member declared, so the mutex, queue and flag exist before the thread
// starts, and the jthread stops and joins before they are destroyed. Keep that order.
LineReader::LineReader(int fd)
    : thread_([this, fd](std::stop_token stop) { run(std::move(stop), fd); }) {}

std::optional<std::string> LineReader::next() {
    std::lock_guard lock(mutex_);
    if (lines_.empty()) {
        return std::nullopt;
    }
    auto line = std::move(lines_.front());
    lines_.pop_front();
    return line;
}

bool LineReader::finished() {
    std::lock_guard lock(mutex_);
    // The end flag alone is not enough, since lines may still be queued after the input closes.
    return ended_ && lines_.empty();
}

void LineReader::run(std::stop_token stop, int fd) {
    std::string partial;
    char buffer[4096];
    while (!stop.stop_requested()) {
        pollfd waiting{fd, POLLIN, 0};
        // The 50 ms timeout bounds how long a stop request goes unnoticed while no input arrives.
        const int ready = ::poll(&waiting, 1, 50);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready == 0) {
            continue;
        }
        const ssize_t got = ready < 0 ? -1 : ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // End of input (0) and a lasting error (negative) both end the reading.
        if (got <= 0) {
            break;
        }
        partial.append(buffer, static_cast<std::size_t>(got));
        std::size_t newline;
        while ((newline = partial.find('\n')) != std::string::npos) {
            std::lock_guard lock(mutex_);
            lines_.push_back(partial.substr(0, newline));
            partial.erase(0, newline + 1);
        }
    }
    std::lock_guard lock(mutex_);
    // Text after the last newline still counts as a line. It is queued under the same lock that
    // sets the flag, so finished() cannot turn true before it is taken.
    if (!partial.empty()) {
        lines_.push_back(std::move(partial));
    }
    ended_ = true;
}

}  // namespace relay_probe
