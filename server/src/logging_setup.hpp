#pragma once

// Installing the server's logger: the line format, the level filter and the two sinks.

#include <chrono>
#include <memory>
#include <string_view>

#include <spdlog/common.h>

#include "log_file.hpp"
#include "platform/result.hpp"

namespace server {

// "off", "error", "warn", "info", "debug", "trace" in any ASCII case; anything else is info.
spdlog::level::level_enum parse_log_level(std::string_view text);

// "[YYYY-mm-dd HH:MM:SS LEVEL target] message\n", the time in the local zone.
std::string format_log_line(std::chrono::system_clock::time_point time,
                            spdlog::level::level_enum level, std::string_view target,
                            std::string_view message);

// Sets the level of every logger, present and future.
void set_log_level(spdlog::level::level_enum level);

// Opens server.log in the working directory and sends every line to it and to standard error.
platform::Result<std::shared_ptr<LogFile>> init_logging(std::string_view level_text);

}  // namespace server
