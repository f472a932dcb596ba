#pragma once

// dovrel's command line: the configuration path and the host and port overrides.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "server/config.hpp"

namespace server {

struct Args {
    std::string config = "server.yaml";
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
};

// The process ends here: help and version (status 0) or a malformed command line (status 2).
struct ExitNow {
    int status;
};

// Parses argv (argv[0] is skipped); help, version and errors are printed by the parser.
std::variant<Args, ExitNow> parse_command_line(int argc, const char* const* argv);

void apply_overrides(Config& config, const Args& args);

}  // namespace server
