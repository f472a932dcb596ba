/*
 * Picks a percentile by partially sorting its own copy, so the caller's samples keep their order.
 */
#include "bench_support/stats.hpp"

#include <algorithm>
#include <cstddef>

namespace bench_support {

double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0.0;
    }
    // Adding 0.5 before truncating rounds to nearest: ten values at 0.95 give 8.55 + 0.5 = 9.05,
    // so index 9.
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at),
                     values.end());
    return values[at];
}

}  // namespace bench_support
