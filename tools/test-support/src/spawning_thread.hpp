#pragma once

#include <functional>

namespace spawn {

// Runs `job` on a thread that lives as long as the process. A child's death signal follows
// the thread that forked it, so children forked there live on when a test's own thread ends,
// and die when the process does.
void on_spawning_thread(const std::function<void()>& job);

}  // namespace spawn
