#pragma once

// The screen-capture facility: the monitors of the screen and one monitor's current picture.
// The X11 backend asks the X server; a scripted fake stands in for it in tests.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "video/codec/errors.hpp"
#include "video/codec/images.hpp"

namespace video::capture {

using codec::CapturedImage;
using codec::CaptureError;
using codec::CaptureResult;

struct Monitor {
    // The facility's own identity of the monitor, stable while it exists (X11: the RandR
    // name atom); 0 when it has none.
    std::uint64_t id = 0;
    // Empty when it cannot be read.
    std::string name;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // The screen's primary monitor; false when it cannot be read.
    bool primary = false;
    bool operator==(const Monitor&) const = default;
};

class ScreenSource {
  public:
    virtual ~ScreenSource() = default;

    // The active monitors, in the server's order.
    virtual CaptureResult<std::vector<Monitor>> monitors() = 0;

    // The current picture of a monitor listed earlier, found again by its id (by its place in
    // the list when it has none) so that a change of position or size is followed. Tightly
    // packed RGBA with alpha 255, timestamp 0. The storage of `reuse` is filled when it is large
    // enough. A monitor that is gone is a CaptureError::Capture.
    virtual CaptureResult<CapturedImage> capture(std::size_t index, std::uint64_t id,
                                                 std::vector<std::uint8_t> reuse) = 0;
};

// Opens a facility, or fails with CaptureError::EnumerateMonitors.
using ScreenSourceFactory = std::function<CaptureResult<std::unique_ptr<ScreenSource>>()>;

// The X server of $DISPLAY, through RandR 1.5 monitors and MIT-SHM (XGetImage without it).
// No display, or a server without RandR 1.5, is CaptureError::EnumerateMonitors.
CaptureResult<std::unique_ptr<ScreenSource>> open_x11_screen();

}  // namespace video::capture
