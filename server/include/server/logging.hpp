#pragma once

// The server's logger: one spdlog logger per target ("server", "server::server",
// "server::auth", "server::relay", and the facilities' own), all sharing the same sinks,
// level filter and line format.

#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace server {

// The logger for a target, created on first use with the current sinks and level.
std::shared_ptr<spdlog::logger> logger(const std::string& target);

// Adds a sink to every logger, present and future (tests capture lines this way).
void add_log_sink(spdlog::sink_ptr sink);
void remove_log_sink(const spdlog::sink_ptr& sink);

}  // namespace server
