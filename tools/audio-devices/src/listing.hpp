#pragma once

#include <string>

#include "audio/devices.hpp"
#include "platform/result.hpp"

namespace audio_devices {

// "Input devices:" and "Output devices:" with one indented line per device; the default
// ones end in " [default]". An empty list reads "  (none)".
std::string format_lists(const audio::DeviceInfoList& inputs, const audio::DeviceInfoList& outputs);

}  // namespace audio_devices
