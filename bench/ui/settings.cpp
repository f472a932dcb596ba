// What the settings window costs: building and showing it until it is drawn, one tick of the
// Audio panel's meter refresh, and putting the default hotkeys back as Reset does after a
// recorded combination.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <FL/Fl.H>
#include <FL/Fl_Window.H>
#include <FL/x.H>

#include "client/config/settings.hpp"
#include "desktop/hotkeys.hpp"
#include "i18n/i18n.hpp"
#include "sections.hpp"
#include "ui/dump.hpp"
#include "ui/settings/settings_window.hpp"

namespace bench_ui {

namespace {

void find_meters(Fl_Group& group, std::vector<Fl_Widget*>& meters) {
    for (int i = 0; i < group.children(); ++i) {
        Fl_Widget* child = group.child(i);
        if (ui::widget_type(*child).find("Meter") != std::string::npos) {
            meters.push_back(child);
        }
        if (Fl_Group* inner = child->as_group()) {
            find_meters(*inner, meters);
        }
    }
}

// One refresh of the two meters on the shown Audio page, drawn and sent to the server.
double meter_tick_ms(Fl_Window& window) {
    Fl_Group& navigation = *window.child(0)->as_group();
    navigation.child(1)->do_callback();
    Fl::flush();
    std::vector<Fl_Widget*> meters;
    find_meters(window, meters);
    if (meters.size() != 2) {
        std::fprintf(stderr, "bench-ui: the Audio page has %zu meters, not 2\n", meters.size());
        std::abort();
    }
    return mean_ms(1000, [&] {
        for (Fl_Widget* meter : meters) {
            meter->redraw();
        }
        Fl::flush();
        XSync(fl_display, False);
    });
}

}  // namespace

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

    Fl_Window* window = desktop::settings::build_settings_window(
        defaults, inputs, outputs, output_level, input_level, {0, 0, Fl::w(), Fl::h()});
    window->wait_for_expose();
    std::printf("one meter-refresh tick (both meters drawn): %.3f ms\n", meter_tick_ms(*window));
    window->hide();
    delete window;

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
