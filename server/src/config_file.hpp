#pragma once

// server.yaml: reading with its strict rules, and the file of defaults written on first start.

#include <optional>
#include <ostream>
#include <string>

#include "platform/result.hpp"
#include "server/config.hpp"

namespace server {

// Reads a configuration text; keys left out take their defaults.
platform::Result<Config> parse_config(const std::string& text);

// The YAML form written for a configuration (plain scalars, two-space indentation).
std::string config_to_yaml(const Config& config);

// Reads the file at path, or writes the defaults there when nothing exists. Prints its
// messages to `messages`; absent when the file exists but cannot be read or parsed.
std::optional<Config> load_or_create_config(const std::string& path, std::ostream& messages);

}  // namespace server
