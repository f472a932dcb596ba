#pragma once

// Captures the lines that the stream-sound code logs under some targets, as "<level> <text>".

#include <string>
#include <vector>

#include "lib/log.hpp"
#include "test_support/log_capture.hpp"

namespace audio::stream {

class StreamLogCapture : public test_support::LogCapture {
  public:
    explicit StreamLogCapture(const std::vector<std::string>& targets)
        : test_support::LogCapture(targets, spdlog::level::info, 256) {}
};

}  // namespace audio::stream
