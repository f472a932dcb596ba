/*
 * Takes a decoded video frame to the viewer window of the peer that sent it. The frame's timings
 * are logged first; then the window title follows the picture size, the pixels move into the
 * viewer's buffer, and the counters advance. The counters held in ViewerWindow feed the statistics
 * label, which is rewritten when a new counting second begins rather than on every frame.
 */
#include "viewer_frames.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <numeric>

#include "i18n/i18n.hpp"
#include "log.hpp"

namespace desktop {
namespace {

constexpr float SLOW_FRAME_MS = 25.0F;
constexpr float SLOW_BLIT_MS = 5.0F;

float milliseconds(client::SteadyInstant::duration span) {
    return std::max(0.0F, std::chrono::duration<float, std::milli>(span).count());
}

spdlog::logger& viewer_log() {
    return platform::logger("tavrune::ui::viewer");
}

void log_frame_times(const client::ViewerFrame& frame, client::SteadyInstant now) {
    const float net_to_decode = milliseconds(frame.decoded_at - frame.received_at);
    const float decode_to_app = milliseconds(now - frame.decoded_at);
    const float total = milliseconds(now - frame.received_at);
    spdlog::logger& log = log::app();
    log.debug(
        "📊 [seq={} {} {:.0f}KB] net→decode: {:.1f}ms | decode→app: {:.1f}ms | total: {:.1f}ms | "
        "buf: {:.0f}/{:.0f}ms jit: {:.0f}ms",
        frame.seq, frame.keyframe ? "K" : "P", static_cast<double>(frame.encoded_bytes) / 1024.0,
        net_to_decode, decode_to_app, total, frame.depth_ms, frame.target_ms, frame.jitter_ms);
    if (total > SLOW_FRAME_MS) {
        log.warn("📊 SLOW FRAME seq={}: {:.1f}ms total (net→decode: {:.1f}ms, decode→app: {:.1f}ms)",
                 frame.seq, total, net_to_decode, decode_to_app);
    }
}

// Compares with the size last shown, so the title is rebuilt and the change logged just when the
// stream's size differs from it.
void follow_size(ViewerWindow& viewer, std::uint32_t width, std::uint32_t height) {
    if (width == viewer.shown_width && height == viewer.shown_height) {
        return;
    }
    viewer_log().info("Viewer stream resolution changed: {}x{} → {}x{}", viewer.shown_width,
                      viewer.shown_height, width, height);
    viewer.shown_width = width;
    viewer.shown_height = height;
    viewer.window->copy_label(viewer_title(viewer.peer_name, width, height).c_str());
}

// Keeps the latest frame sizes in a ring, where recent_position is the next slot to overwrite. The
// frame that arrives a second or more after rate_window_start closes the window and is counted in
// it: with a start at 0 s and frames at 0.5, 0.9 and 1.0 s, the third publishes 3 and sets the
// running count to 0.
void count_frame(ViewerWindow& viewer, std::size_t encoded_bytes, client::SteadyInstant now) {
    ++viewer.frames_received;
    viewer.bytes_received += encoded_bytes;
    viewer.recent_frame_sizes[viewer.recent_position] = encoded_bytes;
    viewer.recent_position = (viewer.recent_position + 1) % VIEWER_RECENT_FRAMES;
    ++viewer.frames_this_second;
    if (now - viewer.rate_window_start >= std::chrono::seconds(1)) {
        viewer.frames_per_second = viewer.frames_this_second;
        viewer.frames_this_second = 0;
        viewer.rate_window_start = now;
    }
}

std::string stats_text(const ViewerWindow& viewer, const client::ViewerFrame& frame) {
    const auto recent = std::accumulate(viewer.recent_frame_sizes.begin(),
                                        viewer.recent_frame_sizes.end(), std::uint64_t{0});
    // Mean size of the recent frames in units of 1024 bytes, times the last published frame rate:
    // a mean of 10240 bytes at 30 frames per second gives 300.
    const double kbps = static_cast<double>(recent) / static_cast<double>(VIEWER_RECENT_FRAMES) /
                        1024.0 * viewer.frames_per_second;
    return i18n::tr(
        "viewer-stats",
        {{"res", fmt::format("{}p", frame.height)},
         {"fps", viewer.frames_per_second},
         {"kbps", fmt::format("{:.0f}", kbps)},
         {"mb", fmt::format("{:.1f}", static_cast<double>(viewer.bytes_received) / 1048576.0)},
         {"depth", fmt::format("{:.0f}", frame.depth_ms)},
         {"target", fmt::format("{:.0f}", frame.target_ms)},
         {"jitter", fmt::format("{:.0f}", frame.jitter_ms)}});
}

}  // namespace

void show_viewer_frame(App& app, client::ViewerFrame frame) {
    // Logged before the lookup, so a frame whose peer has no viewer still leaves its timings.
    log_frame_times(frame, app.video_clock());
    const auto found = app.viewers.find(frame.peer);
    if (found == app.viewers.end()) {
        return;
    }
    ViewerWindow& viewer = found->second;
    const client::SteadyInstant blit_start = app.video_clock();
    follow_size(viewer, frame.width, frame.height);
    // A false result drops this frame: it is neither counted nor followed by a redraw.
    if (!viewer.buffer->replace(std::move(frame.rgba), frame.width, frame.height)) {
        log::app().warn("Frame seq={} dropped: the viewer is drawing", frame.seq);
        return;
    }
    count_frame(viewer, frame.encoded_bytes, blit_start);
    // The count is 1 on the first frame after count_frame has reset it, so the text shows the rate
    // just published.
    if (viewer.frames_this_second == 1) {
        viewer.stats_label->copy_label(stats_text(viewer, frame).c_str());
        viewer.stats_label->redraw_label();
    }
    viewer.frame_area->redraw();
    // redraw only marks the area for FLTK's next drawing pass, so this time covers the handover
    // and bookkeeping above and not the drawing itself.
    const float blit_ms = milliseconds(app.video_clock() - blit_start);
    if (blit_ms > SLOW_BLIT_MS) {
        log::app().warn("📊 Slow blit: {:.1f}ms for seq {}", blit_ms, frame.seq);
    }
}

}  // namespace desktop
