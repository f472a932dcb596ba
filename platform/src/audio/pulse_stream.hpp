#pragma once

// A device stream on PulseAudio: its own connection and main loop thread, which calls the
// data callback once per fragment and the error callback when the stream or server fails.

#include <memory>
#include <string>

#include "platform/audio/stream.hpp"
#include "platform/result.hpp"
#include "pulse_connection.hpp"

namespace platform::audio::pulse {

enum class Direction { Record, Playback };

// Opens a corked stream on `device` (a source, or a sink's monitor for loopback, or a sink).
Result<std::unique_ptr<Stream>> open_stream(Direction direction, const std::string& device,
                                            const StreamConfig& config, InputCallback input,
                                            OutputCallback output, ErrorCallback error);

}  // namespace platform::audio::pulse
