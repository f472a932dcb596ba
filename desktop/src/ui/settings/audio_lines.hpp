#pragma once

// The Audio panel's texts that follow a control's value, and where a device choice starts.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop::settings {

// The message key that names how sensitive the noise gate is at `threshold` (RMS).
std::string_view sensitivity_key(float threshold);
// "audio-sensitivity-line" with that name and the threshold to three decimals.
std::string sensitivity_line(float threshold);

// The item a device choice preselects: 0 (the system default) when nothing is saved or no name
// equals the saved one, else 1 + the index of the last equal name.
int device_choice_position(const std::vector<std::string>& names,
                           const std::optional<std::string>& saved);

// The device a choice position stands for: none for the system default or a position past the
// list.
std::optional<std::string> device_at_position(const std::vector<std::string>& names, int position);

}  // namespace desktop::settings
