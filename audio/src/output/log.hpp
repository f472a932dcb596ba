#pragma once

// Loggers of the playback road, one per target ("audio::output", "audio::decoder", ...).

#include <string>

#include <spdlog/spdlog.h>

namespace audio::output {

// The logger registered with spdlog under the target; made on first use with the sinks and
// level of spdlog's default logger. A logger registered earlier under that name (by the
// application or a test) is used as it is.
spdlog::logger& log(const std::string& target);

}  // namespace audio::output
