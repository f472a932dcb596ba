#pragma once

#include "client/records.hpp"
#include "desktop/app.hpp"

namespace desktop {

// One decoded frame: its timing logs, then, when its sharer has a viewer, the picture moved
// into the viewer with the title, counters and statistics line brought up to date.
void show_viewer_frame(App& app, client::ViewerFrame frame);

}  // namespace desktop
