#pragma once

// Reads the X clipboard on a connection of our own, whole transfers and incremental ones
// alike. Owners send large data in increments, and FLTK 1.3 crashes reading those, so
// pictures are read here.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace platform {

struct ClipboardRead {
    // The X display; none means DISPLAY.
    std::optional<std::string> display;
    // For the whole transfer: an owner that stops answering is given up on.
    std::chrono::milliseconds time_limit{5000};
    std::size_t max_bytes = 128 * 1024 * 1024;
};

// The clipboard's content converted to `mime_type` ("image/png"); nullopt when nobody owns
// the clipboard or the owner has no such form. Blocks until the transfer ends or the limit.
Result<std::optional<std::vector<std::uint8_t>>> read_clipboard(std::string_view mime_type,
                                                                const ClipboardRead& how = {});

}  // namespace platform
