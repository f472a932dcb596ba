#pragma once

#include <string>

#include "platform/result.hpp"

namespace platform {

// Hands the address to the desktop's default handler: `xdg-open` found on PATH and started
// directly with the address as its one argument, never through a shell, with no descriptor
// of the caller's but the standard three. Does not wait for it.
Result<void> open_link(const std::string& address);

}  // namespace platform
