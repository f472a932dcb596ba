#pragma once

// The drawing path any X server takes: the picture scaled to RGB in our memory, then handed
// to FLTK, which converts it to the visual and sends it over the X socket.

#include <cstdint>
#include <vector>

#include "desktop/ui/frame_scaler.hpp"

namespace desktop {

class RgbBlit {
  public:
    // Storage for a picture of this size, made again when the size changes.
    ScaleTarget target(int width, int height);
    // Draws the picture last scaled into the target with its corner at (x, y).
    void put(int x, int y) const;

  private:
    std::vector<std::uint8_t> picture_;
    int width_ = 0;
    int height_ = 0;
};

}  // namespace desktop
