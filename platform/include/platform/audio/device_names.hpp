#pragma once

// Devices are chosen by name, but systems may give two devices one name (two identical
// headsets). A host names its devices apart with this, so that every one can be chosen and
// a saved name finds the same device again while the set of devices stays the same.

#include <optional>
#include <string>
#include <vector>

namespace platform::audio {

// The names in the system's order, each repeat of an earlier one suffixed " (2)", " (3)",
// ..., skipping any name another device already has. None (a name that cannot be read)
// stays none and takes no part.
std::vector<std::optional<std::string>> distinct_device_names(
    const std::vector<std::optional<std::string>>& names);

}  // namespace platform::audio
