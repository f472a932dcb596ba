#pragma once

// One spdlog logger per log target ("audio::input", "client::config", "video::codec", ...).

#include <string>

#include <spdlog/spdlog.h>

namespace platform {

// The logger registered under the target, made on first use with the sinks and level of
// spdlog's default logger; one registered earlier (by the application or a test) is kept.
spdlog::logger& logger(const std::string& target);

}  // namespace platform
