#pragma once

// The shared per-target loggers, under this module's name.

#include "platform/log.hpp"

namespace client {

using platform::logger;

}  // namespace client
