/*
 * Keeps the "i18n" logger's output in memory, in a ring of 256 lines where new lines push out the
 * oldest, so tests can count lines by how they start.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

// Registers a logger "i18n" whose lines ("level message") the test reads back.
class I18nLog {
  public:
    I18nLog() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)) {
        sink_->set_pattern("%l %v");
        // spdlog throws when a name is registered twice, so an existing "i18n" logger has to go
        // first.
        spdlog::drop("i18n");
        auto logger = std::make_shared<spdlog::logger>("i18n", sink_);
        logger->set_level(spdlog::level::trace);
        spdlog::register_logger(logger);
    }
    ~I18nLog() { spdlog::drop("i18n"); }
    I18nLog(const I18nLog&) = delete;
    I18nLog& operator=(const I18nLog&) = delete;

    std::vector<std::string> lines() const { return sink_->last_formatted(); }
    std::size_t count(const std::string& prefix) const {
        std::size_t n = 0;
        for (const auto& line : lines()) {
            // Searching backwards from position 0 can match only at the start of the line.
            n += line.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return n;
    }

  private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};
