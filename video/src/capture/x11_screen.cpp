/*
 * Captures the monitors of an X display as RGBA pixels. open_x11_screen connects, checks for RandR
 * 1.5 and hands the connection to an X11Screen, which lists monitors and captures one at a time.
 * Each capture asks the server for the monitor's current rectangle, grabs it from the root window
 * through the shared image if that is in use, else through XGetImage, and converts the result into
 * the caller's buffer. The connection, the shared image and the flag that enables it last across
 * captures. Monitor, atom and image requests run under an XErrorTrap, so that X errors come back
 * as values.
 */
#include <cstdlib>
#include <memory>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <fmt/format.h>

#include "platform/x_error_trap.hpp"
#include "platform/x_shared_image.hpp"
#include "video/capture/pixels.hpp"
#include "video/capture/screen_source.hpp"
#include "video/log.hpp"

namespace video::capture {

namespace {

using platform::XErrorTrap;
using platform::XSharedImage;

struct DisplayClose {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayClose>;

struct MonitorsFree {
    void operator()(XRRMonitorInfo* monitors) const { XRRFreeMonitors(monitors); }
};
using MonitorsPtr = std::unique_ptr<XRRMonitorInfo, MonitorsFree>;

// XDestroyImage frees the pixel data together with the XImage, so the pixels must be converted
// before the pointer goes.
struct ImageFree {
    void operator()(XImage* image) const { XDestroyImage(image); }
};
using ImagePtr = std::unique_ptr<XImage, ImageFree>;

// The layout the conversion reads: 32-bit little-endian words of B, G, R and an unused byte.
std::optional<std::string> unsupported_layout(const XImage& image) {
    // Masks that are all zero count as not stated and pass. Stated ones must put red in bits 16 to
    // 23, green in 8 to 15 and blue in 0 to 7, which in LSB order gives the bytes B, G, R.
    const bool masks_ok =
        (image.red_mask == 0 && image.green_mask == 0 && image.blue_mask == 0) ||
        (image.red_mask == 0xff0000 && image.green_mask == 0xff00 && image.blue_mask == 0xff);
    if (image.bits_per_pixel == 32 && image.byte_order == LSBFirst && masks_ok) {
        return std::nullopt;
    }
    return fmt::format(
        "unsupported pixel layout: {} bits per pixel, {} byte order, masks "
        "{:#x}/{:#x}/{:#x}",
        image.bits_per_pixel, image.byte_order == LSBFirst ? "LSB" : "MSB", image.red_mask,
        image.green_mask, image.blue_mask);
}

class X11Screen final : public ScreenSource {
  public:
    X11Screen(DisplayPtr display, bool shared_memory)
        : display_(std::move(display)),
          root_(DefaultRootWindow(display_.get())),
          shared_memory_(shared_memory) {}

    CaptureResult<std::vector<Monitor>> monitors() override {
        Display* display = display_.get();
        XErrorTrap trap(display);
        int count = 0;
        MonitorsPtr list(XRRGetMonitors(display, root_, True, &count));
        if (auto failure = trap.take()) {
            return CaptureError::enumerate_monitors(failure->describe());
        }
        std::vector<Monitor> out;
        // The list can be null without a trapped error; the result is then an empty vector, not a
        // failure.
        for (int i = 0; i < count && list; ++i) {
            const XRRMonitorInfo& info = list.get()[i];
            // Sides are clamped at 0 before the cast, since a negative one such as -1 would turn
            // into 4294967295.
            Monitor monitor{info.name,
                            atom_name(info.name),
                            info.x,
                            info.y,
                            static_cast<std::uint32_t>(std::max(info.width, 0)),
                            static_cast<std::uint32_t>(std::max(info.height, 0)),
                            info.primary != 0};
            out.push_back(std::move(monitor));
        }
        return out;
    }

    // reuse is taken by value: its memory carries the returned pixels on success and is freed on
    // an error.
    CaptureResult<CapturedImage> capture(std::size_t index, std::uint64_t id,
                                         std::vector<std::uint8_t> reuse) override {
        // Asked anew for each capture, because the monitor may have moved, changed size or gone
        // since it was listed.
        auto area = current_area(index, id);
        if (!area) {
            return area.error();
        }
        const Monitor& monitor = *area;
        if (monitor.width == 0 || monitor.height == 0) {
            return CaptureError::capture(
                fmt::format("monitor has no area ({}x{})", monitor.width, monitor.height));
        }
        std::string shared_failure;
        if (shared_memory_) {
            if (grab_shared(monitor, shared_failure)) {
                return convert(*shared_->image(), std::move(reuse));
            }
        }
        XErrorTrap trap(display_.get());
        ImagePtr image(XGetImage(display_.get(), root_, monitor.x, monitor.y, monitor.width,
                                 monitor.height, AllPlanes, ZPixmap));
        const auto failure = trap.take();
        if (!image) {
            // Both ways fail alike for a rectangle the server refuses: that is no reason to
            // give up shared memory.
            return CaptureError::capture(failure ? failure->describe() : "XGetImage failed");
        }
        // A text here means that the shared grab failed while XGetImage read the same rectangle,
        // so shared memory is at fault and stays off for the life of this object.
        if (!shared_failure.empty()) {
            logger("video::capture")
                .warn("MIT-SHM capture failed, capturing through XGetImage from now on: {}",
                      shared_failure);
            shared_memory_ = false;
            shared_.reset();
        }
        return convert(*image, std::move(reuse));
    }

  private:
    std::string atom_name(Atom atom) {
        if (atom == None) {
            return {};
        }
        // An atom unknown to the server raises an X error; the trap turns it into an empty name,
        // and the monitor is still listed.
        XErrorTrap trap(display_.get());
        char* name = XGetAtomName(display_.get(), atom);
        const bool failed = trap.take().has_value();
        std::string out = (name != nullptr && !failed) ? std::string(name) : std::string();
        if (name != nullptr) {
            XFree(name);
        }
        return out;
    }

    // The monitor's rectangle now, found by its name atom, else by its place in the list.
    CaptureResult<Monitor> current_area(std::size_t index, std::uint64_t id) {
        Display* display = display_.get();
        XErrorTrap trap(display);
        int count = 0;
        MonitorsPtr list(XRRGetMonitors(display, root_, True, &count));
        if (auto failure = trap.take()) {
            return CaptureError::capture(failure->describe());
        }
        for (int i = 0; i < count && list; ++i) {
            const XRRMonitorInfo& info = list.get()[i];
            // A non-zero id never falls back to the index: if that monitor is gone, the capture
            // fails instead of showing whichever monitor took its place.
            const bool match = id != 0 ? info.name == id : static_cast<std::size_t>(i) == index;
            if (match) {
                return Monitor{info.name,
                               {},
                               info.x,
                               info.y,
                               static_cast<std::uint32_t>(std::max(info.width, 0)),
                               static_cast<std::uint32_t>(std::max(info.height, 0))};
            }
        }
        return CaptureError::capture(fmt::format("monitor {} is gone", index));
    }

    // Fills shared_ with the monitor's pixels; on false, failure holds the reason. XShmGetImage
    // takes the size from the image, so the image is kept while the size stays the same, and a
    // change from 1920x1080 to 2560x1440 makes a new one. A monitor that only moves needs none.
    bool grab_shared(const Monitor& monitor, std::string& failure) {
        if (!shared_ || shared_->width() != monitor.width || shared_->height() != monitor.height) {
            shared_.reset();
            Display* display = display_.get();
            const int screen = DefaultScreen(display);
            auto created =
                XSharedImage::create(display, DefaultVisual(display, screen),
                                     static_cast<unsigned>(DefaultDepth(display, screen)),
                                     monitor.width, monitor.height);
            if (!created) {
                failure = created.error().message;
                return false;
            }
            shared_ = std::move(created).value();
        }
        XErrorTrap trap(display_.get());
        const Bool grabbed =
            XShmGetImage(display_.get(), root_, shared_->image(), monitor.x, monitor.y, AllPlanes);
        if (auto error = trap.take()) {
            failure = error->describe();
            return false;
        }
        if (!grabbed) {
            failure = "XShmGetImage failed";
            return false;
        }
        return true;
    }

    static CaptureResult<CapturedImage> convert(const XImage& image,
                                                std::vector<std::uint8_t> storage) {
        if (auto problem = unsupported_layout(image)) {
            return CaptureError::capture(*problem);
        }
        CapturedImage out;
        out.width = static_cast<std::uint32_t>(image.width);
        out.height = static_cast<std::uint32_t>(image.height);
        // The size_t comes first so that the product is not computed in 32 bits. A 1920x1080 image
        // needs 8294400 bytes; the output rows are packed, whatever padding bytes_per_line
        // includes.
        storage.resize(std::size_t{out.width} * out.height * 4);
        bgrx_to_rgba(reinterpret_cast<const std::uint8_t*>(image.data),
                     static_cast<std::size_t>(image.bytes_per_line), out.width, out.height,
                     storage.data());
        out.rgba = std::move(storage);
        return out;
    }

    // Declared first so that it is destroyed last: shared_ was created on this connection and has
    // to go before it closes.
    DisplayPtr display_;
    Window root_;
    bool shared_memory_;
    std::unique_ptr<XSharedImage> shared_;
};

}  // namespace

CaptureResult<std::unique_ptr<ScreenSource>> open_x11_screen() {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') {
        return CaptureError::enumerate_monitors("no X display (DISPLAY is not set)");
    }
    DisplayPtr display(XOpenDisplay(name));
    if (!display) {
        return CaptureError::enumerate_monitors(fmt::format("cannot open X display {}", name));
    }
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    if (!XRRQueryExtension(display.get(), &event_base, &error_base) ||
        !XRRQueryVersion(display.get(), &major, &minor)) {
        return CaptureError::enumerate_monitors("the X server has no RandR extension");
    }
    // 1.4 is refused, 1.5 and 2.0 pass: XRRGetMonitors relies on requests that RandR has had since
    // 1.5.
    if (major < 1 || (major == 1 && minor < 5)) {
        return CaptureError::enumerate_monitors(
            fmt::format("the X server has RandR {}.{}, monitors need 1.5", major, minor));
    }
    // Only says that the server has the extension. Attaching a segment can still fail, for example
    // over a remote connection, which capture finds out when it grabs.
    const bool shared_memory = XShmQueryExtension(display.get());
    logger("video::capture")
        .debug("X11 screen capture on {} (RandR {}.{}, MIT-SHM {})", name, major, minor,
               shared_memory ? "yes" : "no");
    return std::unique_ptr<ScreenSource>(
        std::make_unique<X11Screen>(std::move(display), shared_memory));
}

}  // namespace video::capture
