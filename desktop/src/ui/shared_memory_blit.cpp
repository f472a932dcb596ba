/*
 * Lends out a shared memory image to draw a picture into, then has the X server copy it to the
 * window. A caller asks target for the buffer, fills it, and calls put; target waits for the
 * previous put before it hands the buffer out again. The image is kept while the size stays the
 * same. If shared memory cannot be used, the object refuses from then on and target returns
 * nothing, so the caller needs another way to draw.
 */
#include "desktop/ui/shared_memory_blit.hpp"

#include <FL/x.H>
#include <X11/extensions/XShm.h>
#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/x_shared_image.hpp"

namespace desktop {
namespace {

spdlog::logger& log() {
    return platform::logger("tavrune::ui::viewer");
}

// Where the colours sit in the image's pixels in memory, for the 32-bit TrueColor layouts with
// one byte per colour.
std::optional<PixelLayout> pixel_layout(const XImage& image) {
    if (image.bits_per_pixel != 32 || image.green_mask != 0xff00) {
        return std::nullopt;
    }
    // The byte of a mask's colour: 0 for 0xff in a little-endian word.
    const auto byte_of = [&](unsigned long mask) {
        // A red mask of 0xff0000 gives 2, so red is byte 2 in an LSBFirst image and byte 3 - 2 = 1
        // in an MSBFirst one. The -1 is not reached, as the masks are checked before the lambda is
        // called.
        const int low_first = mask == 0xff ? 0 : mask == 0xff00 ? 1 : mask == 0xff0000 ? 2 : -1;
        return image.byte_order == LSBFirst ? low_first : 3 - low_first;
    };
    const bool red_blue_ok = (image.red_mask == 0xff0000 && image.blue_mask == 0xff) ||
                             (image.red_mask == 0xff && image.blue_mask == 0xff0000);
    if (!red_blue_ok) {
        return std::nullopt;
    }
    return PixelLayout{4, byte_of(image.red_mask), byte_of(image.green_mask),
                       byte_of(image.blue_mask)};
}

}  // namespace

SharedMemoryBlit::SharedMemoryBlit() = default;
SharedMemoryBlit::~SharedMemoryBlit() = default;

// Dropping the image also turns put into a no-op.
void SharedMemoryBlit::refuse(const std::string& why) {
    log().info("The viewer draws without shared memory: {}", why);
    refused_ = true;
    image_.reset();
}

std::optional<ScaleTarget> SharedMemoryBlit::target(int width, int height) {
    if (refused_ || fl_display == nullptr || fl_visual == nullptr) {
        return std::nullopt;
    }
    // The extension query is made once per object, on the first call that has a display and a
    // visual.
    if (!checked_) {
        checked_ = true;
        if (!XShmQueryExtension(fl_display)) {
            refuse("the X server has no MIT-SHM extension");
            return std::nullopt;
        }
    }
    // The server reads the segment when it handles the put, which may be after the put
    // returned: the picture before must be on screen before this one overwrites it.
    if (put_pending_) {
        // Waits until the server has handled the requests sent so far; False keeps queued events.
        XSync(fl_display, False);
        put_pending_ = false;
    }
    bool renewed = false;
    if (!image_ || image_->width() != static_cast<std::uint32_t>(width) ||
        image_->height() != static_cast<std::uint32_t>(height)) {
        // The old image is released first, so a failed creation leaves none behind and the two
        // segments do not exist side by side.
        image_.reset();
        auto made = platform::XSharedImage::create(
            fl_display, fl_visual->visual, static_cast<unsigned>(fl_visual->depth),
            static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
        if (!made) {
            refuse(made.error().message);
            return std::nullopt;
        }
        const XImage& image = *made.value()->image();
        const auto layout = pixel_layout(image);
        if (!layout) {
            refuse(
                fmt::format("unsupported pixel layout: {} bits per pixel, {} byte order, "
                            "masks {:#x}/{:#x}/{:#x}",
                            image.bits_per_pixel, image.byte_order == LSBFirst ? "LSB" : "MSB",
                            image.red_mask, image.green_mask, image.blue_mask));
            return std::nullopt;
        }
        image_ = std::move(made).value();
        layout_ = *layout;
        renewed = true;
    }
    XImage& image = *image_->image();
    // The pointer leads into the shared segment and is good until the image is replaced or
    // dropped. `renewed` tells the caller that the buffer holds nothing of the previous picture.
    return ScaleTarget{reinterpret_cast<std::uint8_t*>(image.data),
                       image.bytes_per_line,
                       width,
                       height,
                       layout_,
                       renewed};
}

// Uses FLTK's current window and graphics context, so it belongs inside a widget's drawing code.
void SharedMemoryBlit::put(int x, int y) {
    if (!image_) {
        return;
    }
    XImage* image = image_->image();
    // The final False asks for no completion event, which is why target has to synchronise before
    // the buffer is reused.
    XShmPutImage(fl_display, fl_window, fl_gc, image, 0, 0, x, y,
                 static_cast<unsigned>(image->width), static_cast<unsigned>(image->height), False);
    put_pending_ = true;
}

}  // namespace desktop
