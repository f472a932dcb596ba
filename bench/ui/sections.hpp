#pragma once

// The sections of bench-ui, each printing its own figures, and the timing helper they share.
// Each runs on the display that main opened.

#include <functional>

namespace bench_ui {

// Mean milliseconds per run over `runs` runs, after one warm-up run.
double mean_ms(int runs, const std::function<void()>& work);

void ui_support();
// The Audio panel's meter-refresh tick.
void audio_panel();
void session();
// Installing a 50 MiB update, the time the UI stays frozen.
void update_install();
void settings();
// Download throughput and the UI thread's CPU meanwhile.
void update_download();
void share();
// Starts bin/tavrune beside bench-ui on this display.
void shell();
void chat();

}  // namespace bench_ui
