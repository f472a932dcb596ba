// What the Audio panel's meter refresh costs: one tick marks both meters for a redraw, and
// FLTK draws them at its next flush.

#include <chrono>
#include <cstdio>
#include <vector>

#include <FL/Fl.H>
#include <FL/Fl_Window.H>
#include <FL/x.H>

#include "audio/records.hpp"
#include "bench_support/stats.hpp"
#include "client/config/settings.hpp"
#include "i18n/i18n.hpp"
#include "sections.hpp"
#include "ui/settings/audio_panel.hpp"

namespace bench_ui {

// Builds the Audio panel in a real window and times 5000 meter ticks, each from marking both
// meters to the X server having drawn them. The levels reach the meters through the two shared
// atomics given to the panel. The event loop runs only before and after the timed part, so the
// samples hold no other event handling.
void audio_panel() {
    i18n::init("en");
    const audio::DeviceInfoList inputs = {{"Desk mic", true}, {"Headset mic", false}};
    const audio::DeviceInfoList outputs = {{"Speakers", true}, {"Headphones", false}};
    auto output_level = audio::make_f32(0.0F);
    auto input_level = audio::make_f32(0.0F);
    Fl_Window window(0, 0, 700, 630, "bench-ui audio panel");
    ui::widgets::Flex* panel =
        desktop::settings::build_audio_panel(window, client::config::default_settings(), inputs,
                                             outputs, output_level, input_level, 150, 10);
    window.end();
    panel->show();
    window.show();
    // Gives the window up to 20 waits of 10 ms to be mapped and drawn before timing starts.
    for (int i = 0; i < 20; ++i) {
        Fl::wait(0.01);
    }
    // The two meters among the panel's rows.
    Fl_Widget* input_meter = panel->child(9);
    // Found by position, so adding or moving a row in the panel means changing these indexes.
    Fl_Widget* output_meter = panel->child(21);

    constexpr int TICKS = 5000;
    std::vector<double> micros;
    micros.reserve(TICKS);
    for (int i = 0; i < TICKS; ++i) {
        // Steps through 0, 0.05 up to 0.95 and wraps, while the output runs the opposite way, so
        // both levels change on every tick.
        const float level = static_cast<float>(i % 20) / 20.0F;
        input_level->store(level);
        output_level->store(1.0F - level);
        const auto start = std::chrono::steady_clock::now();
        input_meter->redraw();
        output_meter->redraw();
        Fl::flush();
        // Waits until the server has handled the requests; without it the sample would cover only
        // queuing them.
        XSync(fl_display, False);
        const std::chrono::duration<double, std::micro> spent =
            std::chrono::steady_clock::now() - start;
        micros.push_back(spent.count());
    }
    double total = 0;
    for (const double m : micros) {
        total += m;
    }
    std::printf(
        "audio panel meter-refresh tick (both meters drawn, X synced): mean %.1f us, "
        "p50 %.1f us, p99 %.1f us\n",
        total / TICKS, bench_support::percentile(micros, 0.5),
        bench_support::percentile(micros, 0.99));
    window.hide();
    // The refresh timer sees the hidden window and ends.
    for (int i = 0; i < 30; ++i) {
        Fl::wait(0.01);
    }
}

}  // namespace bench_ui
