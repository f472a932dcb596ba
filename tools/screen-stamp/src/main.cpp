// screen-stamp: paints the CLOCK_MONOTONIC time in milliseconds on the root window of
// $DISPLAY as a row of black and white blocks, many times a second, and moves a patterned
// rectangle along a band of the screen so that every frame changes. A capture of the screen
// then tells when its picture was on the glass.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

// After CLI11: Xlib's macros (Success, None) would rename its names.
#include <X11/Xlib.h>

#include "screen_stamp/stamp.hpp"

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void request_stop(int) {
    stop_requested = 1;
}

std::uint64_t monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::uint64_t(now.tv_sec) * 1000 + std::uint64_t(now.tv_nsec) / 1'000'000;
}

struct Rectangle {
    int x = 0, y = 0;
    unsigned width = 0, height = 0;
};

struct Fill {
    Rectangle area;
    unsigned long rgb = 0;
};

// "X,Y,W,H,RRGGBB"
bool parse_fill(const std::string& text, Fill& fill) {
    unsigned rgb = 0;
    char tail = 0;
    if (std::sscanf(text.c_str(), "%d,%d,%u,%u,%6x%c", &fill.area.x, &fill.area.y, &fill.area.width,
                    &fill.area.height, &rgb, &tail) != 5) {
        return false;
    }
    fill.rgb = rgb;
    return true;
}

bool parse_rectangle(const std::string& text, Rectangle& area) {
    char tail = 0;
    return std::sscanf(text.c_str(), "%d,%d,%u,%u%c", &area.x, &area.y, &area.width, &area.height,
                       &tail) == 4;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Paints a readable millisecond time stamp on the X screen."};
    screen_stamp::Layout layout;
    double rate = 250;
    double seconds = 0;
    std::vector<std::string> fill_texts;
    std::string band_text;
    app.add_option("--x", layout.x, "left edge of the stamp, screen pixels")->capture_default_str();
    app.add_option("--y", layout.y, "top edge of the stamp, screen pixels")->capture_default_str();
    app.add_option("--block", layout.block, "side of one block, pixels")
        ->check(CLI::Range(2u, 256u))
        ->capture_default_str();
    app.add_option("--rate", rate, "stamps per second")
        ->check(CLI::Range(1.0, 2000.0))
        ->capture_default_str();
    app.add_option("--seconds", seconds, "stop after this long (0: until SIGINT or SIGTERM)")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--fill", fill_texts, "X,Y,W,H,RRGGBB: a flat colour painted once at start");
    app.add_option("--band", band_text,
                   "X,Y,W,H: where the moving rectangle runs (default: a band under the stamp)");
    CLI11_PARSE(app, argc, argv);

    std::vector<Fill> fills;
    for (const std::string& text : fill_texts) {
        Fill fill;
        if (!parse_fill(text, fill)) {
            std::fprintf(stderr, "screen-stamp: --fill wants X,Y,W,H,RRGGBB, got '%s'\n",
                         text.c_str());
            return 2;
        }
        fills.push_back(fill);
    }

    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "screen-stamp: cannot open the X display\n");
        return 1;
    }
    const int screen = DefaultScreen(display);
    const Window root = RootWindow(display, screen);
    const auto depth = static_cast<unsigned>(DefaultDepth(display, screen));
    const int screen_width = DisplayWidth(display, screen);

    Rectangle band{0, layout.y + static_cast<int>(layout.height() * 2),
                   static_cast<unsigned>(screen_width), 120};
    if (!band_text.empty() && !parse_rectangle(band_text, band)) {
        std::fprintf(stderr, "screen-stamp: --band wants X,Y,W,H, got '%s'\n", band_text.c_str());
        XCloseDisplay(display);
        return 2;
    }

    GC gc = XCreateGC(display, root, 0, nullptr);
    for (const Fill& fill : fills) {
        XSetForeground(display, gc, fill.rgb);
        XFillRectangle(display, root, gc, fill.area.x, fill.area.y, fill.area.width,
                       fill.area.height);
    }

    // The stamp is drawn off screen and copied in one request, so that a capture sees the old
    // or the new stamp whole.
    const Pixmap stamp = XCreatePixmap(display, root, layout.width(), layout.height(), depth);
    // A checkerboard of 10-pixel squares that moves along the band.
    const unsigned pattern_width = std::min(160u, band.width);
    const unsigned pattern_height = std::min(90u, band.height);
    const Pixmap pattern = XCreatePixmap(display, root, pattern_width, pattern_height, depth);
    for (unsigned y = 0; y < pattern_height; y += 10) {
        for (unsigned x = 0; x < pattern_width; x += 10) {
            XSetForeground(display, gc, ((x + y) / 10) % 2 ? 0xe0c040 : 0x2040a0);
            XFillRectangle(display, pattern, gc, int(x), int(y), 10, 10);
        }
    }

    std::signal(SIGINT, request_stop);
    std::signal(SIGTERM, request_stop);

    using Clock = std::chrono::steady_clock;
    const auto period =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
    const auto start = Clock::now();
    const auto end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    auto next = start;
    std::uint64_t frames = 0;
    int pattern_x = 0;
    const unsigned travel = band.width > pattern_width ? band.width - pattern_width : 1;

    while (!stop_requested && (seconds == 0 || Clock::now() < end)) {
        const std::uint64_t now_ms = monotonic_ms();
        for (const screen_stamp::Block& block :
             screen_stamp::blocks({0, 0, layout.block}, now_ms)) {
            XSetForeground(display, gc, block.white ? 0xffffff : 0x000000);
            XFillRectangle(display, stamp, gc, block.x, block.y, block.side, block.side);
        }
        XCopyArea(display, stamp, root, gc, 0, 0, layout.width(), layout.height(), layout.x,
                  layout.y);

        XSetForeground(display, gc, 0x303030);
        XFillRectangle(display, root, gc, band.x + pattern_x, band.y, pattern_width,
                       pattern_height);
        pattern_x = static_cast<int>((unsigned(pattern_x) + 7) % travel);
        XCopyArea(display, pattern, root, gc, 0, 0, pattern_width, pattern_height,
                  band.x + pattern_x, band.y);
        // Wait until the server has drawn it, so the stamp's time is when it reached the screen.
        XSync(display, False);
        ++frames;

        next += period;
        const auto now = Clock::now();
        if (next < now) {
            next = now;
        }
        std::this_thread::sleep_until(next);
    }

    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("screen-stamp: %llu stamps in %.2f s (%.0f per second)\n",
                static_cast<unsigned long long>(frames), elapsed,
                elapsed > 0 ? double(frames) / elapsed : 0.0);
    XFreePixmap(display, pattern);
    XFreePixmap(display, stamp);
    XFreeGC(display, gc);
    XCloseDisplay(display);
    return 0;
}
