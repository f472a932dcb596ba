#pragma once

// The sections of bench-ui, each printing its own figures, and the timing helper they share.
// Each runs on the display that main opened.

#include <functional>

namespace bench_ui {

// Mean milliseconds per run over `runs` runs, after one warm-up run.
double mean_ms(int runs, const std::function<void()>& work);

void ui_support();
void chat();

}  // namespace bench_ui
