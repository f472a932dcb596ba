/*
 * Narrows the caller's CPU affinity to the lowest-numbered CPUs already in its mask, and leaves it
 * as it was when that mask holds too few.
 */
#include "bench_support/cpus.hpp"

#include <sched.h>

namespace bench_support {

bool pin_to_cpus(int wanted) {
    cpu_set_t current;
    if (sched_getaffinity(0, sizeof current, &current) != 0) {
        return false;
    }
    cpu_set_t pinned;
    CPU_ZERO(&pinned);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < wanted; ++cpu) {
        if (CPU_ISSET(cpu, &current)) {
            CPU_SET(cpu, &pinned);
            ++taken;
        }
    }
    // Pid 0 is the calling thread: threads it starts later inherit the mask, those already running
    // keep theirs.
    return taken == wanted && sched_setaffinity(0, sizeof pinned, &pinned) == 0;
}

}  // namespace bench_support
