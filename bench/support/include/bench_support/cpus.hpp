#pragma once

namespace bench_support {

// Keeps this process on the first `wanted` CPUs it may run on, so that figures do not depend
// on how many cores the machine has; false when there are fewer or the call fails.
bool pin_to_cpus(int wanted);

}  // namespace bench_support
