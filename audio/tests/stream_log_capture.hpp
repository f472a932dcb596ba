#pragma once

// Captures the lines that the stream-sound code logs under some targets, as "<level> <text>".

#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "lib/log.hpp"

namespace audio::stream {

class StreamLogCapture {
  public:
    explicit StreamLogCapture(std::vector<std::string> targets)
        : targets_(std::move(targets)),
          sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)) {
        sink_->set_pattern("%l %v");
        for (const auto& target : targets_) {
            logger(target).sinks().push_back(sink_);
            logger(target).set_level(spdlog::level::info);
        }
    }
    ~StreamLogCapture() {
        for (const auto& target : targets_) {
            std::erase(logger(target).sinks(), sink_);
        }
    }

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
        for (const auto& l : lines()) {
            if (l == line) {
                return true;
            }
        }
        return false;
    }

  private:
    std::vector<std::string> targets_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace audio::stream
