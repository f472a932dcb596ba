/*
 * Starts the screen-stamp program on an X server made for each test, and checks what it draws
 * through the capture code or which status it exits with. The server has to be up before the
 * painter and the capturer, which both need a display. The capturing tests poll until they have
 * seen enough or 20 seconds have passed, so a slow start costs time but does not fail them. The
 * layout given to read() must agree with the painter's --x, --y and --block arguments.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "screen_stamp/stamp.hpp"
#include "ui/testing/process.hpp"
#include "ui/testing/x_server.hpp"
#include "video/capture/capturer.hpp"

namespace screen_stamp {
namespace {

// CLOCK_MONOTONIC runs from one starting point for the processes of a machine, so a time stamped
// by the painter can be compared with one taken here. Fractions of a millisecond are cut off.
std::uint64_t monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::uint64_t(now.tv_sec) * 1000 + std::uint64_t(now.tv_nsec) / 1'000'000;
}

const std::filesystem::path PAINTER = std::filesystem::path(PROJECT_BIN_DIR) / "screen-stamp";

// The painter on a real X server, read back through the real capture.
TEST(ScreenStampPainter, PaintsTheCurrentTimeAFillAndAMovingBand) {
    ui::testing::XServer server({.width = 1280, .height = 720});
    // The painter gets its display in its own environment; this setting is for the code that runs
    // inside the test process.
    setenv("DISPLAY", server.display().c_str(), 1);
    const Layout layout{16, 16, 12};
    ui::testing::Process painter({PAINTER.string(), "--x", "16", "--y", "16", "--block", "12",
                                  "--fill", "600,400,50,50,ff8000", "--band", "0,100,1280,100"},
                                 {{"DISPLAY", server.display()}});

    auto capturer = video::capture::Capturer::open(0, video::Quality::Q720p30);
    ASSERT_TRUE(capturer.ok()) << capturer.error().text();

    std::vector<std::uint64_t> stamps;
    std::vector<std::uint8_t> first_band;
    bool band_moved = false;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (stamps.size() < 20 && std::chrono::steady_clock::now() < give_up) {
        auto image = capturer->capture();
        // Taken straight after the capture and before the checks, to keep the upper limit for the
        // stamp tight.
        const std::uint64_t after = monotonic_ms();
        ASSERT_TRUE(image.ok()) << image.error().text();
        ASSERT_EQ(image->width, 1280u);
        const auto value = read(image->rgba.data(), 1280, 720, layout, 1280, 720);
        // Not a failure: the painter may not have drawn yet, or the capture may have caught a
        // stamp half drawn. Only the deadline ends the retries.
        if (!value) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        // Drawn before the capture ended, and never older than the stamp before it.
        EXPECT_LE(*value, after);
        if (!stamps.empty()) {
            EXPECT_GE(*value, stamps.back());
        }
        stamps.push_back(*value);

        // The pixel at 625, 425 is in the middle of the 50 × 50 fill that starts at 600, 400.
        const std::uint8_t* fill = image->rgba.data() + (std::size_t{425} * 1280 + 625) * 4;
        EXPECT_EQ(fill[0], 0xff);
        EXPECT_EQ(fill[1], 0x80);
        EXPECT_EQ(fill[2], 0x00);
        // Rows 100 to 199 over the full width, the rectangle given to --band.
        const auto band_begin = image->rgba.begin() + 100 * 1280 * 4;
        std::vector<std::uint8_t> band(band_begin, band_begin + 100 * 1280 * 4);
        if (first_band.empty()) {
            // The first band is the reference for all later ones; a single difference from it is
            // enough to show movement.
            first_band = std::move(band);
        } else if (band != first_band) {
            band_moved = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    ASSERT_EQ(stamps.size(), 20u) << "the stamp was not readable in 20 captures";
    // Neighbouring stamps may be equal when two captures see the same drawing, so progress is
    // asked only of the whole run.
    EXPECT_GT(stamps.back(), stamps.front());
    EXPECT_TRUE(band_moved);
    EXPECT_EQ(painter.stop(), 0) << "SIGTERM ends the painter normally";
}

// What the glass-to-glass bench shares: small dark text on white that scrolls, a stamp that
// stays readable over it.
TEST(ScreenStampPainter, TextModeScrollsAPageOfDarkTextOnWhiteUnderAReadableStamp) {
    ui::testing::XServer server({.width = 1280, .height = 720});
    setenv("DISPLAY", server.display().c_str(), 1);
    const Layout layout{16, 16, 12};
    ui::testing::Process painter(
        {PAINTER.string(), "--x", "16", "--y", "16", "--block", "12", "--text"},
        {{"DISPLAY", server.display()}});

    auto capturer = video::capture::Capturer::open(0, video::Quality::Q720p30);
    ASSERT_TRUE(capturer.ok()) << capturer.error().text();

    // Rows of the page above the moving rectangle's band, in the middle of the screen.
    constexpr std::size_t PAGE_TOP = 60;
    // Rows 60 to 259. The stamp covers rows 16 to 27, so its changing blocks cannot be mistaken
    // for scrolling.
    constexpr std::size_t PAGE_ROWS = 200;
    int readable = 0;
    std::vector<std::uint8_t> first_page;
    bool scrolled = false;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Goes on past ten readable captures until the page has also moved, or until time runs out.
    while ((readable < 10 || !scrolled) && std::chrono::steady_clock::now() < give_up) {
        auto image = capturer->capture();
        ASSERT_TRUE(image.ok()) << image.error().text();
        if (!read(image->rgba.data(), 1280, 720, layout, 1280, 720)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        ++readable;
        const auto begin = image->rgba.begin() + long(PAGE_TOP * 1280 * 4);
        std::vector<std::uint8_t> page(begin, begin + long(PAGE_ROWS * 1280 * 4));
        std::size_t dark = 0, light = 0;
        for (std::size_t i = 0; i < page.size(); i += 4) {
            // The sum of three channels is compared with three times the level, which saves a
            // division. Tones between 64 and 192 count as neither dark nor light, so the two
            // shares need not add up to 1.
            const unsigned level = page[i] + page[i + 1] + page[i + 2];
            dark += level < 3 * 64;
            light += level > 3 * 192;
        }
        // The page has 1280 * 200 = 256,000 pixels, so the lower limit of 3% asks for more than
        // 7,680 dark ones.
        const double pixels = double(page.size() / 4);
        EXPECT_GT(dark / pixels, 0.03) << "glyphs on the page";
        EXPECT_LT(dark / pixels, 0.40);
        EXPECT_GT(light / pixels, 0.55) << "white paper";
        if (first_page.empty()) {
            first_page = std::move(page);
        } else if (page != first_page) {
            scrolled = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    EXPECT_GE(readable, 10) << "the stamp was not readable over the page";
    EXPECT_TRUE(scrolled);
    EXPECT_EQ(painter.stop(), 0);
}

// Expects status 2 for arguments the painter refuses and 1 for a display it cannot open.
TEST(ScreenStampPainter, RefusesBadArgumentsAndAMissingDisplay) {
    const struct {
        std::vector<std::string> arguments;
        std::map<std::string, std::string> env;
        int status;
    } cases[] = {
        {{"--fill", "1,2,3"}, {}, 2},
        {{"--band", "0,0,10"}, {}, 2},
        {{"--block", "1"}, {}, 2},
        {{"--seconds", "1"}, {{"DISPLAY", ":64999"}}, 1},
    };
    ui::testing::XServer server({.width = 640, .height = 480});
    for (const auto& c : cases) {
        std::vector<std::string> argv{PAINTER.string()};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        auto env = c.env;
        // emplace leaves an existing entry alone, so the last case keeps its unreachable display.
        // The others get the running server, and a missing display cannot be the cause of their
        // failure.
        env.emplace("DISPLAY", server.display());
        ui::testing::Process painter(argv, env);
        // argv[0] is the program, so argv[1] names the option under test in a failure message.
        EXPECT_EQ(painter.wait_exit(10), c.status) << argv[1];
    }
}

}  // namespace
}  // namespace screen_stamp
