// glass-to-glass-watch: on $DISPLAY, where the real tavrune runs with TAVRUNE_UI_DUMP, presses
// Connect, watches the sharer's stream as a user does (right-click the sharer, "Watch stream"),
// gives the viewer window the bench's size, then reads screen-stamp's stamp back from the
// picture the window draws, often, and takes now − stamp of every new stamp as glass to glass.
// Both X servers run on this machine, so the painter and this reader share CLOCK_MONOTONIC.

#include <sys/resource.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "desktop/viewer.hpp"
#include "drawn_stamps.hpp"
#include "tavrune_remote.hpp"

// Last: Xlib's macros would rename names above.
#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;
using glass_to_glass::Json;

// User plus system time of this whole process, all threads. Only the difference of two calls is
// used: 1 s and 250,000 µs count as 1250 ms.
double cpu_ms() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& t) {
        return double(t.tv_sec) * 1000 + double(t.tv_usec) / 1000;
    };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// The fraction is kept: 5 s and 2,500,000 ns give 5002.5.
double monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) * 1000.0 + double(now.tv_nsec) / 1e6;
}

// The trailing %c catches leftovers: "1600x900" converts two items and passes, "1600x900p"
// converts three and "1600" one, so both fail. The outputs may be partly written on failure, so
// callers use them only after true.
bool parse_size(const std::string& text, std::uint32_t& width, std::uint32_t& height) {
    char tail = 0;
    return std::sscanf(text.c_str(), "%ux%u%c", &width, &height, &tail) == 2 && width > 0 &&
           height > 0;
}

int fail(const std::string& what) {
    std::fprintf(stderr, "glass-to-glass-watch: %s\n", what.c_str());
    return 1;
}

// Ends without a newline, because main() joins two sets of figures and the rates into one line.
void print_figures(const char* label, const glass_to_glass::Figures& f) {
    std::printf("%s frames %zu p50 %.1f ms p95 %.1f ms max %.1f ms", label, f.frames, f.p50, f.p95,
                f.max);
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Watches a share in tavrune and clocks the stamps its viewer window draws."};
    pid_t pid = 0;
    std::string dump_path;
    std::string sharer;
    std::string screen_text;
    std::string picture_text;
    std::string window_text = "1600x900";
    std::string stamp_text = "16,16,12";
    std::string samples_path;
    double seconds = 10;
    double settle_seconds = 2;
    app.add_option("--pid", pid, "tavrune's process id")
        ->required()
        ->check(CLI::Range(1, std::numeric_limits<pid_t>::max()));
    app.add_option("--dump", dump_path, "its TAVRUNE_UI_DUMP file")->required();
    app.add_option("--sharer", sharer, "the sharer's name in the user list")->required();
    app.add_option("--screen", screen_text, "WxH: the shared screen, where the stamp is painted")
        ->required();
    app.add_option("--picture", picture_text, "WxH: the picture the viewer receives")->required();
    app.add_option("--window", window_text, "WxH of the viewer window, or 'full' for the screen")
        ->capture_default_str();
    app.add_option("--stamp", stamp_text, "X,Y,BLOCK: the stamp on the shared screen")
        ->capture_default_str();
    app.add_option("--seconds", seconds, "how long to clock, from the first stamp drawn")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    app.add_option("--settle", settle_seconds, "start-up left out of the second figures")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    app.add_option("--samples", samples_path, "a JSON line per drawn stamp goes here");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // app.exit() prints the help or the error. Help gives 0 and bad arguments give 2, which
        // leaves 1 for a run that failed.
        return app.exit(e) == 0 ? 0 : 2;
    }
    std::uint32_t screen_width = 0, screen_height = 0, picture_width = 0, picture_height = 0;
    screen_stamp::Layout layout;
    char tail = 0;
    // The stamp text uses the same trailing-character test, here with exactly three items:
    // "16,16,12" passes, "16,16,12,4" does not.
    if (!parse_size(screen_text, screen_width, screen_height) ||
        !parse_size(picture_text, picture_width, picture_height) ||
        std::sscanf(stamp_text.c_str(), "%d,%d,%u%c", &layout.x, &layout.y, &layout.block, &tail) !=
            3 ||
        layout.block == 0) {
        return fail("--screen and --picture want WxH, --stamp X,Y,BLOCK");
    }

    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return fail("cannot open the X display");
    }
    const int root_width = DisplayWidth(display, DefaultScreen(display));
    const int root_height = DisplayHeight(display, DefaultScreen(display));
    int window_width = root_width, window_height = root_height;
    if (window_text != "full") {
        std::uint32_t w = 0, h = 0;
        if (!parse_size(window_text, w, h)) {
            // The guard that closes the display does not exist yet, so this return closes it by
            // hand.
            XCloseDisplay(display);
            return fail("--window wants WxH or 'full'");
        }
        window_width = int(w);
        window_height = int(h);
    }
    // Closes the display on every later return. It is declared before the remote and the stamp
    // reader, which both hold the display, and locals are destroyed in reverse order, so the
    // connection outlives them.
    struct CloseDisplay {
        Display* display;
        ~CloseDisplay() { XCloseDisplay(display); }
    } closer{display};
    // Only the tavrune named, held before it is first signalled.
    auto pinned = spawn::Pinned::open(pid, "tavrune");
    if (!pinned) {
        return fail("--pid: " + pinned.error().message);
    }
    glass_to_glass::TavruneRemote tavrune(display, std::move(pinned).value(), dump_path);

    // Connect: the settings already name the user and the server.
    const auto form = tavrune.wait_until(
        [](const Json& d) { return glass_to_glass::widget_labelled(d, "Connect").has_value(); },
        60s);
    if (!form) {
        return fail("tavrune showed no connect form");
    }
    // The dump that passed the test is searched again, so the label must be there and the result
    // can be dereferenced. The same holds for the row and the popup entry below.
    const auto connect =
        glass_to_glass::centre_of(*glass_to_glass::widget_labelled(*form, "Connect"));
    tavrune.click(connect.x, connect.y);

    // Watch: right-click the sharer once the LIVE badge shows, then the popup's entry.
    const auto live = tavrune.wait_until(
        [&](const Json& d) {
            // The row may be listed before the user shares anything; only a badge with text lets
            // the wait end.
            const auto row = glass_to_glass::user_row(d, sharer);
            return row && !(*row)["sidebar_row"].value("badge", "").empty();
        },
        60s);
    if (!live) {
        return fail("no LIVE badge beside " + sharer);
    }
    const auto row = glass_to_glass::centre_of(*glass_to_glass::user_row(*live, sharer));
    // Button 3 is the right button in X. The position comes from the dump that showed the badge,
    // so the row has had little time to move.
    tavrune.click(row.x, row.y, 3);
    const auto popup = tavrune.wait_until(
        [](const Json& d) {
            return glass_to_glass::widget_labelled(d, "Watch stream").has_value();
        },
        20s);
    if (!popup) {
        return fail("the popup has no \"Watch stream\"");
    }
    const auto watch =
        glass_to_glass::centre_of(*glass_to_glass::widget_labelled(*popup, "Watch stream"));
    tavrune.click(watch.x, watch.y);

    // The viewer names the picture's size in its title once the first frame came.
    const std::string title = sharer + "'s screen (" + std::to_string(picture_width) + "x" +
                              std::to_string(picture_height) + ")";
    // The title must match exactly, such as "Ann's screen (1920x1080)". A --picture that differs
    // from the size in the title therefore ends in a failure after 30 s.
    const auto titled = tavrune.wait_until(
        [&](const Json& d) {
            return glass_to_glass::window_titled(d, [&](std::string_view t) { return t == title; })
                .has_value();
        },
        30s);
    if (!titled) {
        return fail("no viewer window titled \"" + title + "\"");
    }
    // The dump describes the window, but moving it takes an X window id, which the same title
    // finds.
    const auto viewer_window = glass_to_glass::x_window_titled(display, title);
    if (!viewer_window) {
        return fail("the viewer's X window is not on this display");
    }
    // No window manager runs here: the window takes the size and place it is given.
    XMoveResizeWindow(display, *viewer_window, (root_width - window_width) / 2,
                      (root_height - window_height) / 2, unsigned(window_width),
                      unsigned(window_height));
    // Xlib buffers requests and the wait below does not use this connection, so without the sync
    // the resize might not be sent at all. The window is centred: 1600x900 on a 1920x1080 screen
    // goes to 160,90.
    XSync(display, False);
    const auto resized = tavrune.wait_until(
        [&](const Json& d) {
            const auto w =
                glass_to_glass::window_titled(d, [&](std::string_view t) { return t == title; });
            return w && w->value("w", 0) == window_width && w->value("h", 0) == window_height;
        },
        20s);
    if (!resized) {
        return fail("the viewer window did not take " + std::to_string(window_width) + "x" +
                    std::to_string(window_height));
    }
    // The frame area is read from the very dump that confirmed the new size; an earlier one would
    // give the area of the old layout.
    const auto shown =
        glass_to_glass::window_titled(*resized, [&](std::string_view t) { return t == title; });
    const auto area = glass_to_glass::widget_of_type(*shown, "desktop::ViewerFrameArea");
    if (!area) {
        return fail("the viewer window has no frame area");
    }
    // The fit sees only the area's size, so its offsets count from the area's corner. The area's
    // own position is added: an area at x 100 with a fitted x of 20 puts the picture at 120.
    const desktop::PictureRect fitted = desktop::fit_picture(
        picture_width, picture_height, area->value("w", 0), area->value("h", 0));
    const glass_to_glass::DrawnPicture drawn{
        area->value("x", 0) + fitted.x, area->value("y", 0) + fitted.y, std::uint32_t(fitted.width),
        std::uint32_t(fitted.height)};
    std::printf("viewer window %dx%d, frame area %dx%d, picture drawn %ux%u at %d,%d\n",
                window_width, window_height, area->value("w", 0), area->value("h", 0), drawn.width,
                drawn.height, drawn.x, drawn.y);

    // The layout is in pixels of the shared screen, so that screen's size goes in beside the drawn
    // rectangle. Together they relate a painted pixel to a drawn one.
    glass_to_glass::DrawnStampReader reader(display, layout, screen_width, screen_height, drawn);
    std::ofstream samples;
    if (!samples_path.empty()) {
        samples.open(samples_path);
    }
    std::vector<double> all, settled;
    std::optional<std::uint64_t> last;
    double first_ms = 0;
    double first_cpu_ms = 0;
    std::size_t reads = 0, unreadable = 0;
    // Limits only the wait for the first stamp; once one is read, --seconds decides the end.
    const double give_up = monotonic_ms() + 30'000;
    while (true) {
        const auto stamp = reader.read();
        // Read after the stamp, so the time the read itself took is part of the measured delay.
        const double now = monotonic_ms();
        ++reads;
        if (!stamp) {
            ++unreadable;
        } else if (stamp != last) {
            // A stamp counts once, at its first sighting. Reads of A, A, B give two samples;
            // counting the second A would add a delay that only grew because the picture stood
            // still.
            last = stamp;
            // The first stamp starts the clock for --seconds and --settle and sets the CPU
            // baseline, so the connecting and clicking above stay out of the rates.
            if (all.empty()) {
                first_ms = now;
                first_cpu_ms = cpu_ms();
            }
            // A stamp painted at 5000 ms and first seen at 5040 ms gives 40 ms.
            const double glass = now - glass_to_glass::stamp_time_ms(*stamp, now);
            all.push_back(glass);
            // With the default of 2 s, a stamp seen 1.9 s after the first goes into `all` only,
            // one at 2.0 s into both.
            if (now - first_ms >= settle_seconds * 1000) {
                settled.push_back(glass);
            }
            if (samples.is_open()) {
                samples << Json{{"drawn_mono_ms", now}, {"glass_ms", glass}}.dump() << "\n";
            }
        }
        // Before any stamp the 30 s limit applies, afterwards the clocking time: a first stamp at
        // 1,000 ms and --seconds 10 end the loop on the first pass at or after 11,000 ms.
        if (all.empty() ? now > give_up : now - first_ms >= seconds * 1000) {
            break;
        }
        // Ends the run as a failure, so that no figures are printed for a program that left
        // halfway.
        if (!tavrune.running()) {
            return fail("tavrune ended while it was clocked");
        }
        // The pause and the read time together bound how late a new stamp is noticed.
        std::this_thread::sleep_for(1ms);
    }
    print_figures("drawn:", glass_to_glass::figures_of(all));
    std::printf(" | after the first %.0f s: ", settle_seconds);
    print_figures("", glass_to_glass::figures_of(settled));
    // Rates cover the time since the first stamp: 600 stamps in 10,000 ms are 60 frames/s, and 500
    // ms of CPU are 5%. The read counts also include the passes before that stamp.
    const double clocked_ms = monotonic_ms() - first_ms;
    std::printf(" | %.1f frames/s drawn, %zu of %zu reads unreadable, reader CPU %.0f%%\n",
                double(all.size()) * 1000 / clocked_ms, unreadable, reads,
                100 * (cpu_ms() - first_cpu_ms) / clocked_ms);
    // Tested after printing, so the start-up figures are still shown. A --settle well above
    // --seconds ends here too.
    if (settled.empty()) {
        return fail("no stamp was read from the viewer window after the start-up");
    }
    return 0;
}
