#pragma once

// The General panel of the settings window: the language, the server address and the token
// endpoint, each change posted at once.

#include "client/config/settings.hpp"
#include "ui/widgets/flex.hpp"

namespace desktop::settings {

// Built into the current group at (x, y), 530 × 500, shown.
ui::widgets::Flex* build_general_panel(const client::config::Settings& settings, int x, int y);

}  // namespace desktop::settings
