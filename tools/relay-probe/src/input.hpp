#pragma once

// Lines of standard input, read on a thread of their own so the network loop never blocks.

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace relay_probe {

class LineReader {
  public:
    explicit LineReader(int fd);

    // The next complete line, if one has arrived.
    std::optional<std::string> next();
    // True once the input has ended and every line has been taken.
    bool finished();

  private:
    void run(std::stop_token stop, int fd);

    std::mutex mutex_;
    std::deque<std::string> lines_;
    bool ended_ = false;
    std::jthread thread_;
};

}  // namespace relay_probe
