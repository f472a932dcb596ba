#pragma once

// The cheap drawing path: the picture scaled straight into the X server's pixel layout in a
// MIT-SHM segment, which the server copies into the window itself, so the pixels neither pass
// through the X socket nor get converted again on their way.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "desktop/ui/frame_scaler.hpp"

namespace platform {
class XSharedImage;
}

namespace desktop {

class SharedMemoryBlit {
  public:
    SharedMemoryBlit();
    ~SharedMemoryBlit();
    SharedMemoryBlit(const SharedMemoryBlit&) = delete;
    SharedMemoryBlit& operator=(const SharedMemoryBlit&) = delete;

    // The shared image of this size (made again when the size changes), once the server has
    // finished reading what was put before. None, for good, where the server has no usable
    // shared memory or its visual is not one this path writes; the first refusal is logged.
    std::optional<ScaleTarget> target(int width, int height);
    // Puts the picture last scaled into the target into FLTK's current drawable, corner at
    // (x, y).
    void put(int x, int y);

    // False once the path was refused.
    bool usable() const { return !refused_; }

  private:
    void refuse(const std::string& why);

    std::unique_ptr<platform::XSharedImage> image_;
    PixelLayout layout_;
    bool checked_ = false;
    bool refused_ = false;
    bool put_pending_ = false;
};

}  // namespace desktop
