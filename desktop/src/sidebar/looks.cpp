/*
 * Decides the texts and colours of a user row and of the stream statistics line from plain values,
 * without touching a widget. In a row, a local mute outranks speaking for the marker and a changed
 * volume for the background.
 */
#include <cmath>
#include <limits>

#include <spdlog/fmt/fmt.h>

#include "desktop/sidebar.hpp"
#include "i18n/i18n.hpp"
#include "ui/widgets/palette.hpp"

namespace desktop {

namespace palette = ui::widgets::palette;

int percent_of(float value) {
    // Converting a float outside the range of int is undefined, so NaN becomes 0 and large values
    // stop at the limits. Other values are cut toward zero: 1.5 gives 150.
    const float product = value * 100.0F;
    if (std::isnan(product)) {
        return 0;
    }
    if (product >= static_cast<float>(std::numeric_limits<int>::max())) {
        return std::numeric_limits<int>::max();
    }
    if (product <= static_cast<float>(std::numeric_limits<int>::min())) {
        return std::numeric_limits<int>::min();
    }
    return static_cast<int>(product);
}

// Within about 0.01 of full volume counts as unchanged: 1.005 does, 1.02 does not.
bool volume_changed(float volume) {
    return std::fabs(volume - 1.0F) > 0.01F;
}

// Another user who is locally muted at volume 1.5 gets the "⊘" marker, a grey name ending in
// "(150%)" and the MUTED_ROW background.
RowLook row_look(const UserEntry& user, bool is_self) {
    RowLook look;
    if (user.locally_muted) {
        look.marker = "⊘";
        look.marker_colour = palette::HINT_GREY;
    } else if (user.speaking) {
        look.marker = "●";
        look.marker_colour = palette::SPEAKING_GREEN;
    } else {
        look.marker = "○";
        look.marker_colour = palette::HINT_GREY;
    }
    const bool changed = volume_changed(user.volume);
    if (!is_self && changed) {
        look.name = fmt::format("{} ({}%)", user.name, percent_of(user.volume));
    } else {
        look.name = user.name;
    }
    if (is_self) {
        look.name_colour = palette::ACCENT_BLUE;
    } else if (user.locally_muted) {
        look.name_colour = palette::HINT_GREY;
    } else {
        look.name_colour = palette::TEXT;
    }
    if (user.locally_muted) {
        look.row_colour = palette::MUTED_ROW;
    } else if (changed) {
        look.row_colour = palette::TINTED_ROW;
    } else {
        look.row_colour = palette::SIDEBAR;
    }
    return look;
}

StatsText stats_text(const StreamStatsView& view) {
    const std::string first =
        i18n::tr("stream-stats-quality", {{"quality", view.quality}, {"viewers", view.viewers}});
    std::string second =
        i18n::tr("stream-stats-frame", {{"kb", fmt::format("{:.0f}", view.frame_kb)},
                                        {"ms", fmt::format("{:.1f}", view.encode_ms)}});
    // Any capture rate below 100 percent counts as degraded: at 75 the second line gains the rate
    // and the loss, and the text turns amber; at 100 it stays grey.
    const bool degraded = view.capture_rate_percent < 100;
    if (degraded) {
        second += " · ";
        second +=
            i18n::tr("stream-stats-degraded", {{"fps", view.capture_rate_percent},
                                               {"loss", fmt::format("{:.1f}", view.loss_percent)}});
    }
    return {"  " + first + "\n  " + second, degraded ? palette::WARNING_AMBER : palette::HINT_GREY};
}

}  // namespace desktop
