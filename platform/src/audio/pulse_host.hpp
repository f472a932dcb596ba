#pragma once

#include <memory>

#include "platform/audio/host.hpp"

namespace platform::audio::pulse {

// The PulseAudio backend. Inputs are the server's sources except the sinks' monitors;
// outputs are its sinks; a device's name is its description, told apart from an earlier
// device's of the same description by a suffix (" (2)", ...).
std::shared_ptr<Host> make_host();

}  // namespace platform::audio::pulse
