// What watching a share costs the UI thread: the viewer's blit of one new frame (scale and
// draw, through to the X server) for two picture sizes into three window sizes, and the whole
// handling of one decoded frame of a watched 60 fps stream.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <FL/Fl.H>

#include "bench_support/stats.hpp"
#include "client/channels.hpp"
#include "desktop/app.hpp"
#include "desktop/loop.hpp"
#include "desktop/share_events.hpp"
#include "desktop/ui/frame_scaler.hpp"
#include "desktop/viewer.hpp"
#include "sections.hpp"

// Last: Xlib's macros (ClientMessage) would clash with the protocol's names.
#include <FL/x.H>

namespace bench_ui {
namespace {

using Clock = std::chrono::steady_clock;

// Each timed loop takes this many samples. In blit and watched_stream it is also the number of
// scaler runs that must have been counted by the end.
constexpr int FRAMES = 120;

// Two pictures that differ everywhere, so that every frame is scaled anew.
std::vector<client::Bytes> pictures(std::uint32_t width, std::uint32_t height) {
    // Four bytes per pixel. Widening width first keeps the whole product in size_t: 2560 x 1440 x
    // 4 is 14,745,600 bytes for one picture.
    std::vector<client::Bytes> out(2, client::Bytes(std::size_t{width} * height * 4));
    for (std::size_t i = 0; i < out[0].size(); ++i) {
        // Both casts keep the low byte, so the two values add up to 255 and can't be equal. At i =
        // 40, 280 wraps to 24 in the first picture, and the second gets 231.
        out[0][i] = static_cast<std::uint8_t>(i * 7);
        out[1][i] = static_cast<std::uint8_t>(255 - i * 7);
    }
    return out;
}

// Until the window is mapped and drawn once, so that every redraw after reaches the screen.
void show(Fl_Window& window) {
    while (!window.visible()) {
        Fl::wait(0.01);
    }
    // Twenty more rounds, about 0.2 s at most when idle, take in the events that follow the
    // mapping, so that the drawing they cause is over before a caller reads the scaler's count.
    for (int i = 0; i < 20; ++i) {
        Fl::wait(0.01);
    }
    Fl::flush();
    XSync(fl_display, False);
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void print(const char* what, std::vector<double> samples) {
    std::printf("%s: p50 %.2f ms, p95 %.2f ms\n", what, bench_support::percentile(samples, 0.5),
                bench_support::percentile(samples, 0.95));
}

// Besides timing each frame, this compares the scaler's own count before and after the loop, so a
// redraw that scaled nothing can't pass as a fast one.
void blit(std::uint32_t width, std::uint32_t height, int window_width, int window_height) {
    desktop::ViewerWindow viewer = desktop::build_viewer_window(1, "bench", Clock::now());
    viewer.window->resize(0, 0, window_width, window_height);
    show(*viewer.window);
    // Read after show, so that scaling done while the window opened is not counted as one of the
    // timed frames.
    const std::uint64_t scaled_before = viewer.frame_area->scaler().scaled();
    const std::vector<client::Bytes> source = pictures(width, height);
    std::vector<double> samples;
    for (int i = 0; i < FRAMES; ++i) {
        // The copy is made before the clock starts because replace gets the frame by move. For
        // 1920x1080 that keeps copying 8,294,400 bytes out of the sample.
        client::Bytes frame = source[i % 2];
        const auto start = Clock::now();
        viewer.buffer->replace(std::move(frame), width, height);
        viewer.frame_area->redraw();
        // redraw only marks the area as damaged; flush does the drawing, and XSync returns once
        // the server has handled the requests. Without these two the sample would end before the
        // picture is drawn.
        Fl::flush();
        XSync(fl_display, False);
        samples.push_back(ms_since(start));
    }
    if (viewer.frame_area->scaler().scaled() - scaled_before != FRAMES) {
        std::fprintf(stderr, "bench-ui: the viewer did not draw every frame\n");
        std::exit(1);
    }
    char what[160];
    // The label gives the size of the frame area, not of the window, since the viewer's bar takes
    // part of the window.
    std::snprintf(what, sizeof what, "viewer blit %ux%u into a %dx%d area (%s)", width, height,
                  viewer.frame_area->w(), viewer.frame_area->h(),
                  viewer.frame_area->draws_through_shared_memory() ? "shared memory" : "XPutImage");
    print(what, std::move(samples));
}

// The libswscale part of a blit alone, into the layout the shared-memory path writes.
void scale_only(std::uint32_t width, std::uint32_t height, int out_width, int out_height) {
    const std::vector<client::Bytes> source = pictures(width, height);
    const int stride = out_width * 4;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(stride) * out_height);
    // Rows are packed with no padding, so the stride is exactly out_width * 4 and out holds stride
    // * out_height bytes. The target only points into out, which must outlive the loop.
    const desktop::ScaleTarget target{out.data(), stride, out_width, out_height,
                                      desktop::PixelLayout{4, 2, 1, 0}};
    desktop::FrameScaler scaler;
    std::vector<double> samples;
    for (int i = 0; i < FRAMES; ++i) {
        const auto start = Clock::now();
        // The picture alternates and the number passed with it rises on each call, so no call
        // repeats the one before.
        if (!scaler.scale(source[i % 2].data(), width, height, static_cast<std::uint64_t>(i),
                          target)) {
            std::fprintf(stderr, "bench-ui: the scaler failed\n");
            std::exit(1);
        }
        samples.push_back(ms_since(start));
    }
    char what[128];
    std::snprintf(what, sizeof what, "  of which scaling %ux%u to %dx%d BGR0", width, height,
                  out_width, out_height);
    print(what, std::move(samples));
}

void watched_stream() {
    client::WorkerChannels channels = client::make_worker_channels();
    desktop::App app(channels);
    desktop::watch_stream(app, 1);
    // Peer 1 must match the id given to watch_stream and the peer in each frame below. The
    // reference points into app.viewers, so it may be used only until the viewers are closed.
    desktop::ViewerWindow& viewer = app.viewers.at(1);
    show(*viewer.window);
    const std::uint64_t scaled_before = viewer.frame_area->scaler().scaled();
    const std::vector<client::Bytes> source = pictures(1920, 1080);
    std::vector<double> samples;
    for (int i = 0; i < FRAMES; ++i) {
        client::ViewerFrame frame;
        frame.peer = 1;
        frame.seq = static_cast<std::uint32_t>(i);
        frame.width = 1920;
        frame.height = 1080;
        frame.encoded_bytes = 40000;
        frame.rgba = source[i % 2];
        frame.received_at = frame.decoded_at = Clock::now();
        // Started after the frame is filled, which leaves the copy of the picture out of the
        // figure.
        const auto start = Clock::now();
        desktop::handle_video_event(app, client::ScreenEvent::Frame{std::move(frame)});
        Fl::flush();
        XSync(fl_display, False);
        samples.push_back(ms_since(start));
    }
    if (viewer.frame_area->scaler().scaled() - scaled_before != FRAMES) {
        std::fprintf(stderr, "bench-ui: the viewer did not draw every frame\n");
        std::exit(1);
    }
    print("UI thread per frame of a watched 1080p stream (handling, scale, draw)",
          std::move(samples));
    desktop::close_all_viewers(app);
}

}  // namespace

void share() {
    for (const auto& [width, height] : {std::pair{1920U, 1080U}, std::pair{2560U, 1440U}}) {
        // The bar's height is added so that the picture keeps the full 720 or 900 lines that
        // scale_only uses next. The 1920x1080 window gets no such addition, and its scaling is
        // timed at the smaller 1862x1048, close to 16:9 (1048 * 16 / 9 is about 1863).
        blit(width, height, 1280, 720 + desktop::VIEWER_BAR_HEIGHT);
        scale_only(width, height, 1280, 720);
        blit(width, height, 1600, 900 + desktop::VIEWER_BAR_HEIGHT);
        scale_only(width, height, 1600, 900);
        blit(width, height, 1920, 1080);
        scale_only(width, height, 1862, 1048);
    }
    watched_stream();
}

}  // namespace bench_ui
