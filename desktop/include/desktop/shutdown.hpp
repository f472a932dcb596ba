#pragma once

// The end of the run: geometry and settings saved, the workers stopped in order and waited
// for at most 2 s.

#include "desktop/app.hpp"

namespace desktop {

// True when every worker was joined in time.
bool shut_down(App& app);

}  // namespace desktop
