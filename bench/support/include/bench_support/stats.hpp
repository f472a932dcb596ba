#pragma once

#include <vector>

namespace bench_support {

// The value at fraction `p` (0 to 1) of the sorted values, to the nearest rank; 0 when empty.
double percentile(std::vector<double> values, double p);

}  // namespace bench_support
