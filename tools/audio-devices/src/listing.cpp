/*
 * Builds the device report as one string: a local helper appends a titled section, called for
 * inputs first and outputs second.
 */
#include "listing.hpp"

namespace audio_devices {

namespace {

void append(std::string& text, const char* title, const audio::DeviceInfoList& devices) {
    text += title;
    text += '\n';
    // No return is needed here, since the loop below runs zero times on an empty list.
    if (devices.empty()) {
        text += "  (none)\n";
    }
    for (const auto& device : devices) {
        text += "  " + device.name + (device.is_default ? " [default]" : "") + '\n';
    }
}

}  // namespace

std::string format_lists(const audio::DeviceInfoList& inputs,
                         const audio::DeviceInfoList& outputs) {
    std::string text;
    append(text, "Input devices:", inputs);
    append(text, "Output devices:", outputs);
    return text;
}

}  // namespace audio_devices
