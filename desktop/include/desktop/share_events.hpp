#pragma once

// The own share and the watched shares as the shell handles them: the share dialog, the
// viewers, the statistics timer and line. Screen events themselves go to handle_video_event.

#include <cstdint>

#include "desktop/app.hpp"

namespace desktop {

// Stops the running share, or opens the share dialog over the main window.
void toggle_screen_share(App& app);

// One viewer per sharer, subscribed once.
void watch_stream(App& app, std::uint64_t id);
// Closes the viewer (when open) and unsubscribes in any case.
void stop_watching(App& app, std::uint64_t id);
// Hides and drops the sharer's viewer, when open.
void close_viewer(App& app, std::uint64_t id);
void close_all_viewers(App& app);

// Arms the one-second statistics timer unless one is armed already.
void start_stats_timer(App& app);
// What the sidebar's statistics line shows of the shared figures.
StreamStatsView stream_stats_view(const client::StreamStats& stats);
// The sidebar's statistics line from the shared figures, while sharing.
void stream_stats_tick(App& app);

}  // namespace desktop
