// What the UI support code costs: the window icon with its 1024 x 1024 decode, the emoji
// picker's pictures, one meter draw, a non-English init, a lookup with arguments and the
// registration of the default global hotkeys.

#include <cstdio>
#include <cstdlib>

#include <FL/Fl.H>
#include <FL/Fl_Window.H>
#include <FL/fl_draw.H>
#include <FL/x.H>

#include "client/config/settings.hpp"
#include "desktop/hotkeys.hpp"
#include "i18n/i18n.hpp"
#include "sections.hpp"
#include "ui/emoji.hpp"
#include "ui/widgets/meter.hpp"
#include "ui/window_icon.hpp"

namespace bench_ui {

void ui_support() {
    Fl_Window window(0, 0, 200, 100, "bench-ui");
    // Ends the group that the constructor opened, so that widgets created later don't become
    // children of this window.
    window.end();
    const double icon = mean_ms(20, [&] { ui::set_window_icon(window); });
    std::printf("set_window_icon (1024x1024 decode): %.2f ms per call\n", icon);

    const double picker = mean_ms(10, [] {
        for (const auto& entry : ui::emoji::catalogue()) {
            // A picture that failed to render would cost little and flatter the mean, so it ends
            // the process.
            auto picture = ui::emoji::render_emoji(entry.emoji, 24);
            if (!picture) {
                std::abort();
            }
        }
    });
    std::printf("render 343 picker pictures at 24 px: %.2f ms\n", picker);

    const Fl_Offscreen offscreen = fl_create_offscreen(300, 20);
    ui::widgets::meter::LevelCell level{0};
    ui::widgets::meter::store_level(level, 0.8f);
    const float threshold = 0.1f;
    // From here until fl_end_offscreen the drawing goes to the offscreen, so no window has to be
    // shown for the meters.
    fl_begin_offscreen(offscreen);
    constexpr int DRAWS = 20000;
    const double level_draw = mean_ms(DRAWS, [&] {
        ui::widgets::meter::paint_meter(ui::widgets::meter::level_meter_geometry(
            {0, 0, 300, 16}, ui::widgets::meter::load_level(level), 0x2bac7600));
    });
    const double vad_draw = mean_ms(DRAWS, [&] {
        ui::widgets::meter::paint_meter(ui::widgets::meter::vad_meter_geometry(
            {0, 0, 300, 20}, ui::widgets::meter::load_level(level), threshold));
    });
    // Placed after both loops, so waiting for the server to work through the requests is in
    // neither figure.
    XSync(fl_display, False);
    fl_end_offscreen();
    fl_delete_offscreen(offscreen);
    std::printf("one meter draw (queued to X): level %.2f us, voice activity %.2f us\n",
                level_draw * 1000, vad_draw * 1000);

    // The language stays es-AR afterwards, so the lookup timed below runs against these bundles.
    const double init = mean_ms(50, [] { i18n::init("es-AR"); });
    std::printf("init es-AR (two bundles): %.3f ms\n", init);

    const double lookup = mean_ms(100000, [] {
        auto text = i18n::tr("audio-device-count", {{"inputs", 3}, {"outputs", 2}});
        if (text.empty()) {
            std::abort();
        }
    });
    std::printf("tr with two arguments: %.2f us\n", lookup * 1000);

    const auto settings = client::config::default_settings();
    // The registry is built and destroyed within each run, so the figure includes giving the
    // hotkeys up. That also frees the keys for the next run; a key still held elsewhere would
    // bring the count below 3.
    const double started = mean_ms(20, [&] {
        desktop::HotkeyRegistry registry = desktop::start_hotkeys(settings.keybinds);
        if (registry.registered().size() != 3) {
            std::fprintf(stderr, "bench-ui: F7, F8 and F9 did not all register\n");
            std::abort();
        }
    });
    std::printf("open the hotkey connection and register F7, F8, F9: %.2f ms\n", started);
    // Kept across the runs below, so that they time the registration alone and not the opening of
    // the connection.
    desktop::HotkeyRegistry registry = desktop::start_hotkeys(settings.keybinds);
    const double again = mean_ms(100, [&] { desktop::reregister_hotkeys(registry, settings); });
    std::printf("re-register the three default hotkeys: %.3f ms\n", again);
}

}  // namespace bench_ui
