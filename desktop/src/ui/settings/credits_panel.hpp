#pragma once

// The Credits panel of the settings window: the testers who helped.

#include <string>
#include <vector>

#include "ui/widgets/flex.hpp"

namespace desktop::settings {

// Sorted by their ASCII lower-case form; names equal that way keep their order.
std::vector<std::string> sorted_names(std::vector<std::string> names);

// Built into the current group at (x, y), 530 × 500, hidden.
ui::widgets::Flex* build_credits_panel(int x, int y);

}  // namespace desktop::settings
