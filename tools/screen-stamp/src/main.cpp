// screen-stamp: paints the CLOCK_MONOTONIC time in milliseconds on the root window of
// $DISPLAY as a row of black and white blocks, many times a second, and moves a patterned
// rectangle along a band of the screen so that every frame changes. A capture of the screen
// then tells when its picture was on the glass. With --text the rest of the screen is a page
// of small black-on-white text that scrolls, so the encoder sees what a shared document gives.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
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

// Lines of made-up words in the server's built-in "fixed" font, black on white, in paragraphs
// of ragged lines as a document has them; twice the page's height, so that it scrolls round.
class TextPage {
  public:
    static std::optional<TextPage> make(Display* display, Window root, unsigned depth,
                                        Rectangle area) {
        XFontStruct* font = XLoadQueryFont(display, "fixed");
        if (font == nullptr) {
            return std::nullopt;
        }
        TextPage page(display, XCreatePixmap(display, root, area.width, 2 * area.height, depth),
                      area);
        GC gc = XCreateGC(display, root, 0, nullptr);
        XSetFont(display, gc, font->fid);
        XSetForeground(display, gc, 0xffffff);
        XFillRectangle(display, page.pixmap_, gc, 0, 0, area.width, page.period_);
        XSetForeground(display, gc, 0x000000);
        const int pitch = font->ascent + font->descent + 2;
        const int advance = std::max<int>(1, font->max_bounds.width);
        const int columns = std::max(8, (static_cast<int>(area.width) - 48) / advance);
        std::uint32_t seed = 20261216;
        const auto next = [&seed](int range) {
            seed = seed * 1103515245u + 12345u;
            return static_cast<int>((seed >> 16) % static_cast<unsigned>(range));
        };
        int line_in_paragraph = 0;
        int paragraph_lines = 3 + next(6);
        for (int top = pitch; top < static_cast<int>(page.period_); top += pitch) {
            if (line_in_paragraph++ == paragraph_lines) {
                line_in_paragraph = 0;
                paragraph_lines = 3 + next(6);
                continue;
            }
            const int indent = next(5) == 0 ? 4 : 0;
            // A paragraph's last line is short; the others end ragged near the right margin.
            const int length =
                std::max(1, line_in_paragraph == paragraph_lines ? columns / 4 + next(columns / 2)
                                                                 : columns - 12 + next(12));
            std::string line(static_cast<std::size_t>(indent), ' ');
            while (static_cast<int>(line.size()) < length) {
                const int letters = 1 + next(9);
                for (int n = 0; n < letters; ++n) {
                    line += static_cast<char>(next(5) == 0 ? 'A' + next(26) : 'a' + next(26));
                }
                line += next(8) == 0 ? ". " : " ";
            }
            line.resize(static_cast<std::size_t>(length));
            XDrawString(display, page.pixmap_, gc, 24, top, line.c_str(),
                        static_cast<int>(line.size()));
        }
        XFreeGC(display, gc);
        XFreeFont(display, font);
        return page;
    }

    TextPage(TextPage&& other) noexcept
        : display_(other.display_),
          pixmap_(other.pixmap_),
          area_(other.area_),
          period_(other.period_) {
        other.pixmap_ = 0;
    }
    TextPage& operator=(TextPage&&) = delete;
    TextPage(const TextPage&) = delete;
    ~TextPage() {
        if (pixmap_ != 0) {
            XFreePixmap(display_, pixmap_);
        }
    }

    // The page scrolled down by `offset` rows, round the end of the pixmap.
    void draw(Window root, GC gc, unsigned offset) const {
        offset %= period_;
        const unsigned first = std::min(area_.height, period_ - offset);
        XCopyArea(display_, pixmap_, root, gc, 0, int(offset), area_.width, first, area_.x,
                  area_.y);
        if (first < area_.height) {
            XCopyArea(display_, pixmap_, root, gc, 0, 0, area_.width, area_.height - first, area_.x,
                      area_.y + int(first));
        }
    }

  private:
    TextPage(Display* display, Pixmap pixmap, Rectangle area)
        : display_(display), pixmap_(pixmap), area_(area), period_(2 * area.height) {}

    Display* display_;
    Pixmap pixmap_;
    Rectangle area_;
    unsigned period_;
};

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Paints a readable millisecond time stamp on the X screen."};
    screen_stamp::Layout layout;
    double rate = 250;
    double seconds = 0;
    std::vector<std::string> fill_texts;
    std::string band_text;
    bool text = false;
    double scene_rate = 60;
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
    app.add_flag("--text", text,
                 "a scrolling page of small black-on-white text fills the screen below the stamp");
    app.add_option("--scene-rate", scene_rate,
                   "with --text: pictures per second of the page and the rectangle")
        ->check(CLI::Range(1.0, 1000.0))
        ->capture_default_str();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help is a "parse error" that exits 0; every real one is a usage error.
        return app.exit(e) == 0 ? 0 : 2;
    }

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
    const int screen_height = DisplayHeight(display, screen);

    // The page starts one stamp's height under the stamp; the rectangle runs across its middle.
    const int page_top = layout.y + static_cast<int>(layout.height() * 2);
    const Rectangle page_area{0, page_top, static_cast<unsigned>(screen_width),
                              static_cast<unsigned>(std::max(1, screen_height - page_top))};
    Rectangle band{0, page_top, static_cast<unsigned>(screen_width), 120};
    if (text) {
        band.y = page_top + static_cast<int>(page_area.height / 2);
    }
    if (!band_text.empty() && !parse_rectangle(band_text, band)) {
        std::fprintf(stderr, "screen-stamp: --band wants X,Y,W,H, got '%s'\n", band_text.c_str());
        XCloseDisplay(display);
        return 2;
    }

    std::optional<TextPage> page =
        text ? TextPage::make(display, root, depth, page_area) : std::nullopt;
    if (text && !page) {
        std::fprintf(stderr, "screen-stamp: the X server has no \"fixed\" font for --text\n");
        XCloseDisplay(display);
        return 1;
    }

    GC gc = XCreateGC(display, root, 0, nullptr);
    if (page) {
        // The page's paper runs up behind the stamp.
        XSetForeground(display, gc, 0xffffff);
        XFillRectangle(display, root, gc, 0, 0, page_area.width, unsigned(page_top));
    }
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
    const auto scene_period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / scene_rate));
    const auto start = Clock::now();
    const auto end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    auto next = start;
    auto next_scene = start;
    std::uint64_t frames = 0;
    unsigned scroll = 0;
    int pattern_x = 0;
    const unsigned travel = band.width > pattern_width ? band.width - pattern_width : 1;

    while (!stop_requested && (seconds == 0 || Clock::now() < end)) {
        if (!page) {
            XSetForeground(display, gc, 0x303030);
            XFillRectangle(display, root, gc, band.x + pattern_x, band.y, pattern_width,
                           pattern_height);
            pattern_x = static_cast<int>((unsigned(pattern_x) + 7) % travel);
            XCopyArea(display, pattern, root, gc, 0, 0, pattern_width, pattern_height,
                      band.x + pattern_x, band.y);
        } else if (Clock::now() >= next_scene) {
            // The whole page is drawn again, so the rectangle leaves no trail on it.
            page->draw(root, gc, scroll);
            scroll += 2;
            pattern_x = static_cast<int>((unsigned(pattern_x) + 7) % travel);
            XCopyArea(display, pattern, root, gc, 0, 0, pattern_width, pattern_height,
                      band.x + pattern_x, band.y);
            next_scene = std::max(next_scene + scene_period, Clock::now());
        }

        // The time is taken after the scene is drawn, just before the stamp goes up.
        const std::uint64_t now_ms = monotonic_ms();
        for (const screen_stamp::Block& block :
             screen_stamp::blocks({0, 0, layout.block}, now_ms)) {
            XSetForeground(display, gc, block.white ? 0xffffff : 0x000000);
            XFillRectangle(display, stamp, gc, block.x, block.y, block.side, block.side);
        }
        XCopyArea(display, stamp, root, gc, 0, 0, layout.width(), layout.height(), layout.x,
                  layout.y);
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
    page.reset();
    XFreePixmap(display, pattern);
    XFreePixmap(display, stamp);
    XFreeGC(display, gc);
    XCloseDisplay(display);
    return 0;
}
