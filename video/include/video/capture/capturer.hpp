#pragma once

// The monitor a screen share captures: picked by index, captured at its current size.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "video/capture/screen_source.hpp"
#include "video/quality.hpp"

namespace video::capture {

class Capturer {
  public:
    // Lists the monitors and picks one; logs the monitor and the preset. An index at or beyond
    // the list's length is CaptureError::MonitorNotFound.
    static CaptureResult<Capturer> open(std::size_t index, Quality quality,
                                        const ScreenSourceFactory& open_source = open_x11_screen);

    // The monitor's current picture, without timestamp; a failure is CaptureError::Capture.
    CaptureResult<CapturedImage> capture();
    // Storage of an image that is no longer needed, for the next capture to fill.
    void return_buffer(std::vector<std::uint8_t> bytes) { spare_ = std::move(bytes); }

    std::size_t index() const { return index_; }
    // As listed when the capturer was opened.
    const Monitor& monitor() const { return monitor_; }

  private:
    Capturer(std::unique_ptr<ScreenSource> source, std::size_t index, Monitor monitor)
        : source_(std::move(source)), index_(index), monitor_(std::move(monitor)) {}

    std::unique_ptr<ScreenSource> source_;
    std::size_t index_;
    Monitor monitor_;
    std::vector<std::uint8_t> spare_;
};

}  // namespace video::capture
