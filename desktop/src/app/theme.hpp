#pragma once

namespace desktop {

// The dark colour map, the "gtk+" scheme, flat framed boxes and the base colours, in that
// order, so the base colours win over the map.
void apply_theme();

}  // namespace desktop
