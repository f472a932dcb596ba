#pragma once

// The netcode private key of secure mode, kept as 64 hex digits in a file made on first use.

#include <string>

#include "platform/result.hpp"
#include "transport/types.hpp"

namespace server {

// Loads the key at path, or draws a new one and writes it there (owner-only, never through
// an existing link). Failures carry the message shown after "Error: ".
platform::Result<transport::Key> load_or_create_key(const std::string& path);

}  // namespace server
