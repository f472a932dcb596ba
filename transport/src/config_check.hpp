#pragma once

#include <optional>
#include <string>

#include "transport/config.hpp"

namespace transport {

// A reason the channel lists cannot be used, or none.
std::optional<std::string> check_config(const ConnectionConfig& config);

}  // namespace transport
