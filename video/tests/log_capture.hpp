#pragma once

// Captures what the video library logs under some targets, as "<level> <text>" lines.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "video/log.hpp"

namespace video {

class LogCapture {
  public:
    explicit LogCapture(std::vector<std::string> targets)
        : targets_(std::move(targets)),
          sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(512)) {
        sink_->set_pattern("%l %v");
        for (const auto& target : targets_) {
            auto& log = logger(target);
            saved_levels_.push_back(log.level());
            log.sinks().push_back(sink_);
            log.set_level(spdlog::level::debug);
        }
    }
    ~LogCapture() {
        for (std::size_t i = 0; i < targets_.size(); ++i) {
            auto& log = logger(targets_[i]);
            std::erase(log.sinks(), sink_);
            log.set_level(saved_levels_[i]);
        }
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        auto lines = sink_->last_formatted();
        for (auto& line : lines) {
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
                line.pop_back();
            }
        }
        return lines;
    }

    bool contains(const std::string& line) const {
        const auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }

    std::size_t count_starting_with(const std::string& prefix) const {
        const auto all = lines();
        return std::count_if(all.begin(), all.end(),
                             [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    }

  private:
    std::vector<std::string> targets_;
    std::vector<spdlog::level::level_enum> saved_levels_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace video
