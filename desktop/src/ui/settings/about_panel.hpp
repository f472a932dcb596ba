#pragma once

// The About panel of the settings window: the version, where the program runs from, the
// settings file it uses, and what it is built with.

#include <filesystem>
#include <optional>

#include "ui/widgets/flex.hpp"

namespace desktop::settings {

inline constexpr const char* PRODUCT_SITE = "https://tavrune.example.org";

// The running executable, when /proc/self/exe can be read.
std::optional<std::filesystem::path> executable_path();

// Built into the current group at (x, y), 530 × 700, hidden.
ui::widgets::Flex* build_about_panel(int x, int y);

}  // namespace desktop::settings
