#pragma once

// The Credits panel of the settings window: the testers who helped.

#include "ui/widgets/flex.hpp"

namespace desktop::settings {

// Built into the current group at (x, y), 530 × 500, hidden.
ui::widgets::Flex* build_credits_panel(int x, int y);

}  // namespace desktop::settings
