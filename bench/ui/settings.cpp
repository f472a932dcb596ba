// What the settings window costs: building and showing it until it is drawn, and putting the
// default hotkeys back as Reset does after a recorded combination. The Audio panel's meter
// refresh has its own section.

#include <cstdio>
#include <cstdlib>

#include <FL/Fl.H>
#include <FL/Fl_Window.H>
#include <FL/x.H>

#include "client/config/settings.hpp"
#include "desktop/hotkeys.hpp"
#include "i18n/i18n.hpp"
#include "sections.hpp"
#include "ui/settings/settings_window.hpp"

namespace bench_ui {

void settings() {
    i18n::init("en");
    const client::config::Settings defaults = client::config::default_settings();
    const audio::DeviceInfoList inputs = {{"Built-in microphone", true}, {"USB headset", false}};
    const audio::DeviceInfoList outputs = {{"Built-in speakers", true}, {"USB headset", false}};
    const audio::SharedF32 output_level = audio::make_f32(0.3F);
    const audio::SharedF32 input_level = audio::make_f32(0.2F);

    const double shown = mean_ms(20, [&] {
        Fl_Window* window = desktop::settings::build_settings_window(
            defaults, inputs, outputs, output_level, input_level, {0, 0, Fl::w(), Fl::h()});
        window->wait_for_expose();
        Fl::flush();
        XSync(fl_display, False);
        window->hide();
        delete window;
    });
    std::printf("build and show the settings window: %.2f ms\n", shown);

    desktop::HotkeyRegistry registry = desktop::start_hotkeys(defaults.keybinds);
    client::config::Settings recorded = defaults;
    recorded.keybinds[0].bind = "Ctrl+Shift+KeyM";
    const double reset = mean_ms(50, [&] {
        desktop::reregister_hotkeys(registry, recorded);
        desktop::reregister_hotkeys(registry, defaults);
        if (registry.registered().size() != 3) {
            std::fprintf(stderr, "bench-ui: F7, F8 and F9 did not all register\n");
            std::abort();
        }
    });
    std::printf("register the three default hotkeys after a recorded one (reset): %.3f ms\n",
                reset / 2);
}

}  // namespace bench_ui
