#pragma once

// One MIT-SHM image of a fixed size and the shared segment behind it: the server reads and
// writes its pixels without their passing through the X socket.

#include <cstdint>
#include <memory>

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include "platform/result.hpp"

namespace platform {

class XSharedImage {
  public:
    // A ZPixmap image of the visual and depth, attached on the server's side. Fails on a server
    // that cannot reach the segment (a remote display) as on one without the extension.
    static Result<std::unique_ptr<XSharedImage>> create(Display* display, Visual* visual,
                                                        unsigned depth, std::uint32_t width,
                                                        std::uint32_t height);
    ~XSharedImage();
    XSharedImage(const XSharedImage&) = delete;
    XSharedImage& operator=(const XSharedImage&) = delete;

    XImage* image() const { return image_; }
    std::uint32_t width() const { return static_cast<std::uint32_t>(image_->width); }
    std::uint32_t height() const { return static_cast<std::uint32_t>(image_->height); }

  private:
    explicit XSharedImage(Display* display) : display_(display) { info_.shmid = -1; }

    Display* display_;
    XShmSegmentInfo info_{};
    XImage* image_ = nullptr;
    bool attached_ = false;
};

}  // namespace platform
