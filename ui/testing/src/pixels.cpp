/*
 * Reads pixels back from the X server and keeps them as PNG artifacts for tests. The read_screen()
 * overloads turn an area of the root window into RGBA bytes, from which pixel_at() and
 * screen_colour() pick single colours and save_png() writes a file. screenshot_if_failed() joins
 * these steps, naming the picture after the current gtest test.
 */
#include "ui/testing/pixels.hpp"

// gtest first: the X headers define None, Bool and Status as macros.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <bit>
#include <stdexcept>

#include <png.h>

#include "ui/testing/target_display.hpp"

namespace ui::testing {

namespace {

// Scales one colour field of a pixel to 0..255, whatever its width. With mask 0xF800 the shift is
// 11 and max is 31, so a field of 31 gives 255 and one of 16 gives 131. An empty mask returns
// early because it would lead to a division by zero.
std::uint8_t channel(unsigned long pixel, unsigned long mask) {
    if (mask == 0) {
        return 0;
    }
    const int shift = std::countr_zero(mask);
    const unsigned long max = mask >> shift;
    return std::uint8_t(((pixel & mask) >> shift) * 255 / max);
}

}  // namespace

RgbaImage read_screen(int x, int y, int w, int h) {
    Display* display = target_display();
    // Drawing requests still buffered on this connection must reach the server before the picture
    // is taken.
    XSync(display, False);
    RgbaImage out{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4, 0)};
    XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, unsigned(w), unsigned(h),
                              AllPlanes, ZPixmap);
    if (image == nullptr) {
        throw std::runtime_error("XGetImage failed");
    }
    for (int row = 0; row < h; ++row) {
        for (int col = 0; col < w; ++col) {
            const unsigned long pixel = XGetPixel(image, col, row);
            auto* p = &out.pixels[(std::size_t(row) * w + col) * 4];
            p[0] = channel(pixel, image->red_mask);
            p[1] = channel(pixel, image->green_mask);
            p[2] = channel(pixel, image->blue_mask);
            // The root image is treated as opaque, so alpha is fixed at 255.
            p[3] = 255;
        }
    }
    XDestroyImage(image);
    return out;
}

RgbaImage read_screen() {
    Display* display = target_display();
    const int screen = DefaultScreen(display);
    return read_screen(0, 0, DisplayWidth(display, screen), DisplayHeight(display, screen));
}

// Expects a top-level window: x() and y() are used as root coordinates, while a subwindow's are
// relative to its parent.
RgbaImage read_window(const Fl_Window& window) {
    return read_screen(window.x(), window.y(), window.w(), window.h());
}

// Returns 0xRRGGBB. The index is not checked, so x and y must lie inside the image.
std::uint32_t pixel_at(const RgbaImage& image, int x, int y) {
    const auto* p = &image.pixels[(std::size_t(y) * image.width + x) * 4];
    return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
}

// The shift gives FLTK's 0xRRGGBB00 colour layout: 0x123456 becomes 0x12345600, comparable with an
// RGB Fl_Color.
unsigned screen_colour(int x, int y) {
    return pixel_at(read_screen(x, y, 1, 1), 0, 0) << 8;
}

std::filesystem::path save_png(const RgbaImage& image, std::string_view name) {
    const std::filesystem::path dir = TEST_ARTIFACTS_DIR;
    std::filesystem::create_directories(dir);
    std::string file(name);  // appended piecewise: GCC 12 warns falsely on s + ".png"
    file.append(".png");
    const auto path = dir / file;
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = png_uint_32(image.width);
    png.height = png_uint_32(image.height);
    png.format = PNG_FORMAT_RGBA;
    // A row stride of 0 tells libpng that the rows are tightly packed, as read_screen() lays them
    // out.
    if (!png_image_write_to_file(&png, path.c_str(), 0, image.pixels.data(), 0, nullptr)) {
        throw std::runtime_error("cannot write " + path.string());
    }
    return path;
}

std::string artifact_name(std::string_view suffix) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? info->test_suite_name() : "bench";
    if (info) {
        name.append(".").append(info->name());
    }
    if (!suffix.empty()) {
        name.append("-").append(suffix);
    }
    // Parameterised tests have slashes in their names, which would point into directories that
    // save_png() does not create. "Sizes/Draw.Fits/0" with suffix "failed" becomes
    // "Sizes_Draw.Fits_0-failed".
    for (auto& c : name) {
        if (c == '/') {
            c = '_';
        }
    }
    return name;
}

// Call it while the test is still current and its display still open, for instance from
// TearDown(). Outside a test there is no result, so only `always` produces a picture.
void screenshot_if_failed(bool always) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const bool failed = info && info->result()->Failed();
    if (failed || always) {
        const auto path = save_png(read_screen(), artifact_name(failed ? "failed" : "screen"));
        std::printf("screenshot: %s\n", path.c_str());
    }
}

}  // namespace ui::testing
