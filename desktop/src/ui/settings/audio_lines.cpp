/*
 * Turns audio settings into text and into positions in a device list, and positions back into
 * names. The two device functions share one numbering: position 0 means no named device, and the
 * name at index i sits at i + 1.
 */
#include "ui/settings/audio_lines.hpp"

#include <spdlog/fmt/fmt.h>

#include <cstddef>

#include "i18n/i18n.hpp"

namespace desktop::settings {

std::string_view sensitivity_key(float threshold) {
    // A lower threshold means a higher sensitivity. Each bound belongs to the next step: exactly
    // 0.01 is high, and 0.065 is very low.
    if (threshold < 0.01F) {
        return "sensitivity-very-high";
    }
    if (threshold < 0.02F) {
        return "sensitivity-high";
    }
    if (threshold < 0.04F) {
        return "sensitivity-medium";
    }
    if (threshold < 0.065F) {
        return "sensitivity-low";
    }
    return "sensitivity-very-low";
}

std::string sensitivity_line(float threshold) {
    return i18n::tr("audio-sensitivity-line", {{"name", i18n::tr(sensitivity_key(threshold))},
                                               {"threshold", fmt::format("{:.3f}", threshold)}});
}

int device_choice_position(const std::vector<std::string>& names,
                           const std::optional<std::string>& saved) {
    if (!saved) {
        return 0;
    }
    int position = 0;
    // The loop runs on after a match, so names A, B, A with A saved give 3.
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == *saved) {
            position = static_cast<int>(i) + 1;
        }
    }
    return position;
}

std::optional<std::string> device_at_position(const std::vector<std::string>& names, int position) {
    // Also covers the -1 that an FLTK choice reports when nothing is selected; testing the sign
    // first keeps the cast from wrapping.
    if (position < 1 || static_cast<std::size_t>(position) > names.size()) {
        return std::nullopt;
    }
    return names[static_cast<std::size_t>(position) - 1];
}

}  // namespace desktop::settings
