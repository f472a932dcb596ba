// Prints what the desktop client's UI costs, section by section.
// Needs an X display (DISPLAY).

#include <cstdio>

#include <FL/Fl.H>
#include <FL/x.H>
#include <spdlog/spdlog.h>

#include "sections.hpp"

int main() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "bench-ui: no X display (set DISPLAY)\n");
        return 1;
    }
    fl_open_display(display);
    spdlog::set_level(spdlog::level::warn);

    bench_ui::ui_support();
    bench_ui::audio_panel();
    bench_ui::session();
    bench_ui::update_install();
    bench_ui::settings();
    bench_ui::update_download();
    bench_ui::share();
    bench_ui::shell();
    bench_ui::chat();
    return 0;
}
