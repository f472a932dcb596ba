/*
 * Turns network stats and the audio buffer depth into the sidebar's status text, its colour and
 * the latency line.
 */
#include <cmath>

#include <spdlog/fmt/fmt.h>

#include "desktop/loop.hpp"
#include "i18n/i18n.hpp"
#include "ui/widgets/palette.hpp"

namespace desktop {

StatusLines status_lines(const client::NetworkStats& stats, std::uint32_t buffer_depth_ms) {
    namespace palette = ui::widgets::palette;
    StatusLines lines;
    lines.status = "● " + i18n::tr("status-connected");
    const double rtt = stats.rtt_ms;
    // The limits are exclusive: 79.9 ms is green, 80 amber and 150 red.
    if (rtt < 80.0) {
        lines.status_colour = palette::SPEAKING_GREEN;
    } else if (rtt < 150.0) {
        lines.status_colour = palette::WARNING_AMBER;
    } else {
        lines.status_colour = palette::DANGER_RED;  // NaN compares false above
    }
    // Below 1 ms the loss is left out, however high it is.
    if (rtt < 1.0) {
        // From 0.05 on, the loss rounds to at least 0.1%, so a line never reads 0.0% loss.
        lines.network = "<1ms";
    } else if (stats.loss_percent >= 0.05) {
        lines.network = fmt::format("{:.0f}ms · {:.1f}% loss", rtt, stats.loss_percent);
    } else {
        lines.network = fmt::format("{:.0f}ms", rtt);
    }
    // Rates are divided by 1000 for display: 2500 kbps shows as 2.5.
    lines.latency =
        i18n::tr("latency-line", {{"audio", fmt::format("{}ms", buffer_depth_ms)},
                                  {"network", lines.network},
                                  {"up", fmt::format("{:.1f}", stats.sent_kbps / 1000.0)},
                                  {"down", fmt::format("{:.1f}", stats.received_kbps / 1000.0)}});
    return lines;
}

}  // namespace desktop
