#pragma once

#include "test_support/log_capture.hpp"
#include "video/log.hpp"

namespace video {

using test_support::LogCapture;

}  // namespace video
