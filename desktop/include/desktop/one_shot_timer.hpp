#pragma once

// A timer that runs its body once on the UI thread after some seconds. The App arms its
// statistics timer through one, so tests can expire it by hand.

#include <functional>

namespace desktop {

using OneShotTimer = std::function<void(double seconds, std::function<void()> body)>;

// The toolkit's timeouts.
OneShotTimer toolkit_timer();

}  // namespace desktop
