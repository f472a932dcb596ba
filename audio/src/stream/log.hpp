#pragma once

// The loggers of the stream-sound code, one per target ("audio::stream::input", ...).

#include <string>

#include <spdlog/spdlog.h>

namespace audio::stream {

// The logger for a target: registered with spdlog, created on first use with the sinks and
// level of spdlog's default logger.
spdlog::logger& stream_log(const std::string& target);

}  // namespace audio::stream
