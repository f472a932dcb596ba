#pragma once

#include <memory>

#include "platform/audio/host.hpp"

namespace platform::audio::pulse {

// The PulseAudio backend. Inputs are the server's sources except the sinks' monitors;
// outputs are its sinks; a device's name is its description.
std::shared_ptr<Host> make_host();

}  // namespace platform::audio::pulse
