#pragma once

// The shared per-target loggers, under this module's name.

#include "platform/log.hpp"

namespace video {

using platform::logger;

}  // namespace video
