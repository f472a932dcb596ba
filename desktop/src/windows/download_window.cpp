/*
 * Shows the progress of a download by polling the state it shares with the download, eight times a
 * second. A timer renews the percentage text and asks the bar to redraw; the bar reads the
 * progress itself while drawing. The window and the bar each hold a shared pointer to the state,
 * so it lasts as long as either needs it. The Cancel button and a close request both cancel
 * through the same function.
 */
#include "desktop/download_window.hpp"

#include <FL/Fl.H>

#include <algorithm>
#include <cmath>
#include <limits>

#include "desktop/ui_message.hpp"
#include "i18n/i18n.hpp"
#include "ui/widgets/builders.hpp"
#include "ui/widgets/flex.hpp"
#include "ui/widgets/palette.hpp"
#include "ui/window_icon.hpp"
#include "windows/dialog_frame.hpp"

// Last: the X headers behind it define names such as ClientMessage as macros.
#include <FL/fl_draw.H>

namespace desktop {
namespace {

namespace palette = ui::widgets::palette;
using ui::widgets::Flex;

constexpr double REFRESH_SECONDS = 0.125;

// NaN needs its own case: std::clamp would pass it through, and converting it to an integer is
// undefined.
float clamped(float progress) {
    return std::isnan(progress) ? 0.0F : std::clamp(progress, 0.0F, 1.0F);
}

// The Cancel button does no more than this and leaves the window showing; a close request also
// hides it.
void cancel_download(DownloadWindow& window) {
    window.state->cancel();
    post_ui_message(UiMessage::DownloadCancelled{});
}

void on_close(Fl_Widget* widget, void*) {
    if (Fl::event() == FL_CLOSE) {
        auto& window = *static_cast<DownloadWindow*>(widget);
        cancel_download(window);
        window.hide();
    }
}

// Each run arms the next one, and a run that finds the window hidden ends the chain.
void refresh(void* data) {
    auto& window = *static_cast<DownloadWindow*>(data);
    if (!window.shown() || !window.visible()) {
        return;
    }
    const std::uint32_t percent = progress_percent(window.state->progress());
    window.status->copy_label(i18n::tr("update-progress", {{"percent", percent}}).c_str());
    window.status->redraw_label();
    window.bar->redraw();
    // Counts from the moment this run was due, so small delays do not add up as they would with
    // add_timeout().
    Fl::repeat_timeout(REFRESH_SECONDS, refresh, data);
}

}  // namespace

// Two pixels on each side stay free: a width of 104 at 0.5 gives (104 - 4) * 0.5 = 50. Widths of 4
// or less give 0.
int progress_fill_width(int width, float progress) {
    const double pixels = static_cast<double>(width - 4) * clamped(progress);
    if (!(pixels > 0.0)) {
        return 0;
    }
    return pixels >= static_cast<double>(std::numeric_limits<int>::max())
               ? std::numeric_limits<int>::max()
               : static_cast<int>(pixels);
}

// Rounds down, so 0.999 gives 99 and 100 appears only when the progress is full.
std::uint32_t progress_percent(float progress) {
    return static_cast<std::uint32_t>(clamped(progress) * 100.0F);
}

ProgressBar::ProgressBar(std::shared_ptr<const DownloadState> state)
    : Fl_Box(0, 0, 0, 0), state_(std::move(state)) {
    box(FL_FLAT_BOX);
    color(palette::PANEL);
}

void ProgressBar::draw() {
    fl_rectf(x(), y(), w(), h(), palette::PANEL);
    // Read once, so that the width and the colour of the fill belong to the same value even if the
    // download moves on meanwhile.
    const float progress = clamped(state_->progress());
    if (const int fill = progress_fill_width(w(), progress); fill > 0) {
        fl_rectf(x() + 2, y() + 3, fill, h() - 6,
                 progress >= 1.0F ? palette::SPEAKING_GREEN : palette::ACCENT_BLUE);
    }
    // Drawn last, so the frame lies over the background's edge.
    fl_color(palette::METER_FRAME);
    fl_rect(x(), y(), w(), h());
}

DownloadWindow::DownloadWindow(int x, int y, int w, int h) : Fl_Double_Window(x, y, w, h) {}

DownloadWindow::~DownloadWindow() {
    // The pending timer holds a bare pointer to this window and would otherwise run on it after
    // deletion.
    Fl::remove_timeout(refresh, this);
}

std::unique_ptr<DownloadWindow> show_download_window(const std::string& version,
                                                     std::shared_ptr<DownloadState> state) {
    auto window = centred_window<DownloadWindow>(450, 250);
    frame_window(*window, i18n::tr("update-downloading-title"));
    // After this move the parameter is empty, so the bar below must take its share from the
    // window.
    window->state = std::move(state);
    Flex* column = dialog_column(450, 250, 8);
    row_label(*column, i18n::tr("update-downloading-heading", {{"version", version}}), 16,
              palette::TEXT, 28, FL_ALIGN_CENTER);
    window->bar = new ProgressBar(window->state);
    column->fixed(window->bar, 24);
    window->status = row_label(*column, i18n::tr("update-starting-download"), 11,
                               palette::HINT_GREY, 18, FL_ALIGN_CENTER);
    window->cancel = ui::widgets::secondary_button(i18n::tr("cancel"));
    button_row(*column, {{window->cancel, 140}});
    column->end();
    window->end();
    window->cancel->callback(
        [](Fl_Widget*, void* data) { cancel_download(*static_cast<DownloadWindow*>(data)); },
        window.get());
    window->callback(on_close);
    ui::set_window_icon(*window);
    window->show();
    Fl::add_timeout(REFRESH_SECONDS, refresh, window.get());
    return window;
}

}  // namespace desktop
