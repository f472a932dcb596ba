/*
 * True only when the environment variable is set and equals the given name exactly.
 */
#include "desktop/thread_start.hpp"

#include <cstdlib>

namespace desktop {

bool thread_start_refused(std::string_view what) {
    const char* refused = std::getenv("TAVRUNE_FAIL_WORKER_START");
    return refused != nullptr && what == refused;
}

}  // namespace desktop
