#pragma once

// Loading and saving with the locations given, for the public functions and for tests.

#include <filesystem>
#include <functional>
#include <optional>

#include "client/config/settings.hpp"

namespace client::config {

using SettingsParser = std::function<std::optional<Settings>(const std::filesystem::path&)>;

// The loading steps over `primary` (where saves go) and `fallback` (an older location).
Settings load_settings_from(const std::filesystem::path& primary,
                            const std::filesystem::path& fallback, const SettingsParser& parse);

// The saving steps for the file at path.
void save_settings_to(const Settings& settings, const std::filesystem::path& path);

}  // namespace client::config
