/*
 * Gives the shell a short accessor per log target, each asking platform::logger by name on every
 * call and caching nothing here.
 */
#pragma once

// The shell's log targets.

#include <spdlog/spdlog.h>

#include "platform/log.hpp"

namespace desktop::log {

inline spdlog::logger& app() {
    return platform::logger("tavrune::app");
}
inline spdlog::logger& splash() {
    return platform::logger("tavrune::ui::splash");
}
inline spdlog::logger& update() {
    return platform::logger("tavrune::ui::update");
}
inline spdlog::logger& hotkeys() {
    return platform::logger("tavrune::hotkeys");
}

}  // namespace desktop::log
