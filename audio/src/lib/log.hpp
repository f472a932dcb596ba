#pragma once

// Loggers of the engine's foundations, one per target ("audio", "audio::platform",
// "audio::resampler").

#include <string>

#include <spdlog/spdlog.h>

namespace audio::lib {

// The logger registered under the target, made on first use with the sinks and level of
// spdlog's default logger; one registered earlier (by the application or a test) is kept.
spdlog::logger& log(const std::string& target);

}  // namespace audio::lib
