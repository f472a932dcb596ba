/*
 * Runs the work once unmeasured, then times a loop of runs calls and divides, so runs must be
 * above zero.
 */
#include <chrono>

#include "sections.hpp"

namespace bench_ui {

double mean_ms(int runs, const std::function<void()>& work) {
    work();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; ++i) {
        work();
    }
    const std::chrono::duration<double, std::milli> spent =
        std::chrono::steady_clock::now() - start;
    return spent.count() / runs;
}

}  // namespace bench_ui
