// bench-screen-share [--cpus N] [--seconds S] [--captures N]: under private Xvfb servers that
// it starts itself, with screen-stamp painting a moving picture, prints
// - the capture of one monitor (MIT-SHM and the BGRX -> RGBA conversion): p50/p95 at
//   1280x720, 1920x1080 and 2560x1440, and how old the painted stamp is when a capture ends;
// - for each preset, from a screen of its own size and from a 2560x1440 screen, the share step
//   as the screen thread runs it (paced by the preset's frame interval): the frame rate reached
//   over S seconds (default 10; median and mean of whole seconds) against the preset's, and
//   p50/p95 of each part (capture, row copy, RGBA -> YUV conversion, encode) and the whole.
// --cpus pins the process to N CPUs before FFmpeg starts, so the encoder's automatic thread
// count follows; the painter runs unpinned, as another program on the desktop would.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "bench_support/cpus.hpp"
#include "bench_support/stats.hpp"
#include "screen_stamp/stamp.hpp"
#include "spawn/child.hpp"
#include "video/capture/capturer.hpp"
#include "video/codec/encoder.hpp"
#include "video/codec/ffmpeg_init.hpp"

namespace {

using bench_support::percentile;
using bench_support::pin_to_cpus;

using Clock = std::chrono::steady_clock;
using video::Quality;
using video::capture::Capturer;

// Where screen-stamp paints its stamp: blocks of up to 16 pixels, the whole row on the screen.
screen_stamp::Layout painted_layout(std::uint32_t screen_width) {
    const auto fit = (screen_width - 64) / static_cast<std::uint32_t>(screen_stamp::BLOCK_COUNT);
    return {32, 32, std::min<std::uint32_t>(16, fit)};
}

std::uint64_t monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::uint64_t(now.tv_sec) * 1000 + std::uint64_t(now.tv_nsec) / 1'000'000;
}

double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// A child program, or none (said on stderr) when it cannot be started.
std::optional<spawn::Child> start(const spawn::Options& options) {
    auto started = spawn::Child::start(options);
    if (!started) {
        std::fprintf(stderr, "%s\n", started.error().message.c_str());
        return std::nullopt;
    }
    return std::move(started).value();
}

// A private Xvfb of one size on a display it picks itself, with screen-stamp painting on it;
// DISPLAY points at it while it lives.
class Screen {
  public:
    Screen(std::uint32_t width, std::uint32_t height, const std::filesystem::path& painter) {
        int fds[2];
        if (pipe(fds) != 0) {
            return;
        }
        const std::string size = std::to_string(width) + "x" + std::to_string(height) + "x24";
        server_ = start({.argv = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                  size, "-nolisten", "tcp"},
                         .opened_files = {{2, "/dev/null", O_WRONLY}},
                         .closed_fds = {fds[0]}});
        close(fds[1]);
        std::string digits;
        const auto end = Clock::now() + std::chrono::seconds(30);
        while (server_ && Clock::now() < end) {
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) {
                continue;
            }
            char c = 0;
            if (read(fds[0], &c, 1) != 1 || c == '\n') {
                break;
            }
            digits += c;
        }
        close(fds[0]);
        if (digits.empty()) {
            return;
        }
        display_ = ":" + digits;
        setenv("DISPLAY", display_.c_str(), 1);
        painter_ =
            start({.argv = {painter.string(), "--x", std::to_string(painted_layout(width).x), "--y",
                            std::to_string(painted_layout(width).y), "--block",
                            std::to_string(painted_layout(width).block), "--rate", "250", "--band",
                            "0,96," + std::to_string(width) + "," + std::to_string(height - 96)},
                   .opened_files = {{1, "/dev/null", O_WRONLY}}});
        // Let it paint its first frames.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ~Screen() {
        for (auto* child : {&painter_, &server_}) {
            if (*child) {
                (*child)->stop(std::chrono::seconds(5));
            }
        }
        unsetenv("DISPLAY");
    }
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    bool ready() const { return !display_.empty() && painter_; }

  private:
    std::optional<spawn::Child> server_;
    std::optional<spawn::Child> painter_;
    std::string display_;
};

bool bench_capture(std::uint32_t width, std::uint32_t height, int captures,
                   const std::filesystem::path& painter) {
    Screen screen(width, height, painter);
    if (!screen.ready()) {
        std::fprintf(stderr, "cannot start Xvfb %ux%u with screen-stamp\n", width, height);
        return false;
    }
    auto capturer = Capturer::open(0, Quality::Q720p30);
    if (!capturer) {
        std::fprintf(stderr, "%s\n", capturer.error().text().c_str());
        return false;
    }
    std::vector<double> ms;
    std::vector<double> stamp_age_ms;
    int unreadable = 0;
    for (int i = 0; i < captures; ++i) {
        const auto start = Clock::now();
        auto image = capturer->capture();
        const auto done = Clock::now();
        const std::uint64_t done_ms = monotonic_ms();
        if (!image) {
            std::fprintf(stderr, "%s\n", image.error().text().c_str());
            return false;
        }
        ms.push_back(ms_between(start, done));
        const auto stamp = screen_stamp::read(image->rgba.data(), image->width, image->height,
                                              painted_layout(width), width, height);
        if (stamp) {
            stamp_age_ms.push_back(double(done_ms) - double(*stamp));
        } else {
            ++unreadable;
        }
        capturer->return_buffer(std::move(image->rgba));
        // A share captures at most every 16.7 ms; the painter keeps drawing in between.
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
    std::printf(
        "  capture %4ux%-4u  p50 %6.2f  p95 %6.2f ms  (%d captures); stamp age at "
        "capture end p50 %.0f  p95 %.0f ms, %d unreadable\n",
        width, height, percentile(ms, 0.5), percentile(ms, 0.95), captures,
        percentile(stamp_age_ms, 0.5), percentile(stamp_age_ms, 0.95), unreadable);
    return true;
}

// The share step of the screen thread: capture, encode, next deadline = previous + interval
// but never earlier than now. One line per preset and screen, so that two builds' reports
// line up side by side: the frame rate reached, then each part of the step.
bool bench_share(Quality quality, std::uint32_t screen_width, std::uint32_t screen_height,
                 double seconds) {
    auto capturer = Capturer::open(0, quality);
    if (!capturer) {
        std::fprintf(stderr, "%s\n", capturer.error().text().c_str());
        return false;
    }
    auto selected = video::codec::select_encoder(quality);
    if (!selected) {
        std::fprintf(stderr, "%s\n", selected.error().text().c_str());
        return false;
    }
    video::codec::H264Encoder encoder = std::move(selected).value();
    const std::uint32_t fps = video::quality_frame_rate(quality);
    const auto interval = std::chrono::nanoseconds(1'000'000'000 / fps);
    const double interval_ms = 1000.0 / fps;

    std::vector<double> capture_ms, copy_ms, convert_ms, encode_ms, step_ms;
    std::vector<double> per_second;
    std::uint64_t frames = 0;
    std::uint64_t frames_this_second = 0;
    std::uint32_t out_width = 0, out_height = 0;
    const auto started = Clock::now();
    const auto end = started + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(seconds));
    auto second_start = started;
    auto deadline = started;
    while (true) {
        std::this_thread::sleep_until(deadline);
        const auto cycle = Clock::now();
        if (cycle >= end) {
            break;
        }
        if (cycle - second_start >= std::chrono::seconds(1)) {
            per_second.push_back(double(frames_this_second));
            frames_this_second = 0;
            second_start += std::chrono::seconds(1);
        }
        auto image = capturer->capture();
        const auto captured = Clock::now();
        if (!image) {
            std::fprintf(stderr, "%s\n", image.error().text().c_str());
            return false;
        }
        image->timestamp_ms = static_cast<std::uint64_t>(ms_between(started, cycle));
        auto packets = encoder.encode(*image);
        const auto encoded = Clock::now();
        if (!packets) {
            std::fprintf(stderr, "%s\n", packets.error().text().c_str());
            return false;
        }
        for (const auto& packet : *packets) {
            if (!packet.data.empty()) {
                ++frames;
                ++frames_this_second;
                out_width = packet.width;
                out_height = packet.height;
            }
        }
        capturer->return_buffer(std::move(image->rgba));
        const video::codec::EncodeTimings& parts = encoder.last_timings();
        capture_ms.push_back(ms_between(cycle, captured));
        copy_ms.push_back(double(parts.copy_us) / 1000.0);
        convert_ms.push_back(double(parts.convert_us) / 1000.0);
        encode_ms.push_back(double(parts.encode_us) / 1000.0);
        step_ms.push_back(ms_between(cycle, encoded));
        deadline += interval;
        const auto now = Clock::now();
        if (deadline < now) {
            deadline = now;
        }
    }
    const double elapsed = ms_between(started, Clock::now()) / 1000.0;
    const auto both = [](const std::vector<double>& v) {
        char text[32];
        std::snprintf(text, sizeof text, "%5.1f/%5.1f", percentile(v, 0.5), percentile(v, 0.95));
        return std::string(text);
    };
    std::printf(
        "  %-11s %4ux%-4u -> %4ux%-4u  fps median %5.1f mean %5.1f of %2u | ms p50/p95: capture "
        "%s  copy %s  convert %s  encode %s  step %s of %.1f\n",
        std::string(video::quality_label(quality)).c_str(), screen_width, screen_height, out_width,
        out_height, percentile(per_second, 0.5), double(frames) / elapsed, fps,
        both(capture_ms).c_str(), both(copy_ms).c_str(), both(convert_ms).c_str(),
        both(encode_ms).c_str(), both(step_ms).c_str(), interval_ms);
    return true;
}

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: bench-screen-share [--cpus N] [--seconds S] [--captures N]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    int cpus = 0;
    double seconds = 10;
    int captures = 300;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) {
            usage();
        }
        const std::string value = argv[++i];
        if (arg == "--cpus") {
            cpus = std::atoi(value.c_str());
            if (cpus < 1) {
                usage();
            }
        } else if (arg == "--seconds") {
            seconds = std::atof(value.c_str());
            if (!(seconds > 0 && seconds <= 600)) {
                usage();
            }
        } else if (arg == "--captures") {
            captures = std::atoi(value.c_str());
            if (captures < 1 || captures > 100000) {
                usage();
            }
        } else {
            usage();
        }
    }
    const std::filesystem::path painter =
        std::filesystem::read_symlink("/proc/self/exe").parent_path() / "screen-stamp";
    if (!std::filesystem::exists(painter)) {
        std::fprintf(stderr, "bench-screen-share: %s is missing (build screen-stamp)\n",
                     painter.c_str());
        return 1;
    }
    if (cpus > 0 && !pin_to_cpus(cpus)) {
        std::fprintf(stderr, "cannot pin to %d CPU(s)\n", cpus);
        return 1;
    }
    spdlog::set_level(spdlog::level::off);
    video::codec::init_ffmpeg();
    cpu_set_t mask;
    sched_getaffinity(0, sizeof mask, &mask);
    std::printf("bench-screen-share: %d CPU(s), share steps over %.0f s per preset\n",
                CPU_COUNT(&mask), seconds);

    std::printf("monitor capture (MIT-SHM + BGRX->RGBA):\n");
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {
        {1280, 720}, {1920, 1080}, {2560, 1440}};
    for (const auto& [w, h] : sizes) {
        if (!bench_capture(w, h, captures, painter)) {
            return 1;
        }
    }
    std::printf("share step per preset and screen:\n");
    struct Run {
        std::uint32_t width, height;
        std::vector<Quality> qualities;
    };
    const Run runs[] = {
        {1280, 720, {Quality::Q720p30, Quality::Q720p60}},
        {1920, 1080, {Quality::Q1080p30, Quality::Q1080p60}},
        {2560,
         1440,
         {Quality::Q720p30, Quality::Q720p60, Quality::Q1080p30, Quality::Q1080p60,
          Quality::Q1440p30}},
    };
    for (const Run& run : runs) {
        Screen screen(run.width, run.height, painter);
        if (!screen.ready()) {
            std::fprintf(stderr, "cannot start Xvfb %ux%u with screen-stamp\n", run.width,
                         run.height);
            return 1;
        }
        for (Quality quality : run.qualities) {
            if (!bench_share(quality, run.width, run.height, seconds)) {
                return 1;
            }
        }
    }
    return 0;
}
