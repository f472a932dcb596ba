#pragma once

// One spdlog logger per log target ("audio::processor", "audio::encoder", ...), sharing the
// default logger's sinks and level; made on first use.

#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace audio {

std::shared_ptr<spdlog::logger> logger(const std::string& target);

}  // namespace audio
