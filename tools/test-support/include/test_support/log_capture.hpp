/*
 * Puts one shared ring buffer beside the sinks each chosen logger already has, so captured lines
 * still reach their usual outputs too. The queries format the buffer's current content afresh on
 * each call, and the destructor detaches the buffer and puts the saved levels back.
 */
#pragma once

// Collects, while alive, what the loggers of some targets write, as "<level> <text>" lines;
// their sinks and levels are as before afterwards.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "platform/log.hpp"

namespace test_support {

class LogCapture {
  public:
    // Once `capacity` messages are held, each new one pushes out the oldest, so a query sees only
    // the latest 512 by default. spdlog does not lock a logger's sink list: no other thread may
    // log through these targets while this is built or destroyed.
    explicit LogCapture(const std::vector<std::string>& targets,
                        spdlog::level::level_enum level = spdlog::level::debug,
                        std::size_t capacity = 512)
        : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(capacity)) {
        sink_->set_pattern("%l %v");
        for (const auto& target : targets) {
            spdlog::logger* log = &platform::logger(target);
            loggers_.push_back(log);
            saved_levels_.push_back(log->level());
            log->sinks().push_back(sink_);
            log->set_level(level);
        }
    }
    ~LogCapture() {
        for (std::size_t i = 0; i < loggers_.size(); ++i) {
            std::erase(loggers_[i]->sinks(), sink_);
            loggers_[i]->set_level(saved_levels_[i]);
        }
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Oldest first; the formatter ends each message with a line break, which is cut so that
    // callers can compare plain text.
    std::vector<std::string> lines() const {
        auto lines = sink_->last_formatted();
        for (auto& line : lines) {
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
                line.pop_back();
            }
        }
        return lines;
    }

    // Matches a whole line, level included: "info ready" is not found in "info ready now".
    bool contains(const std::string& line) const {
        const auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }

    // The prefix begins with the level, so "warning " counts all the warnings held.
    std::size_t count_starting_with(const std::string& prefix) const {
        const auto all = lines();
        return std::count_if(all.begin(), all.end(),
                             [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    }

  private:
    // Not owned: the loggers must outlive this. Index i here and in `saved_levels_` is the same
    // logger.
    std::vector<spdlog::logger*> loggers_;
    std::vector<spdlog::level::level_enum> saved_levels_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace test_support
