#pragma once

#include <spdlog/spdlog.h>

#include <memory>

namespace transport {

// The "transport" logger when the program made one, else the default logger.
inline std::shared_ptr<spdlog::logger> logger() {
    auto named = spdlog::get("transport");
    return named ? named : spdlog::default_logger();
}

}  // namespace transport
