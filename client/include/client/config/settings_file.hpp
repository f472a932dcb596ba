#pragma once

// Where the settings file lives, and reading, writing, loading and saving it. Logs under
// "client::config".

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "client/config/settings.hpp"
#include "platform/result.hpp"

namespace client::config {

inline constexpr std::string_view SETTINGS_FILE_NAME = "settings.json";
// A larger file is refused unread.
inline constexpr std::size_t MAX_SETTINGS_BYTES = 1024 * 1024;

// $XDG_CONFIG_HOME/tavrune/settings.json (an absolute value only), else
// $HOME/.config/tavrune/settings.json, else fallback_settings_path().
std::filesystem::path settings_path();
// settings.json in the running executable's folder, else ./settings.json.
std::filesystem::path fallback_settings_path();

// The record of the file at path, or none when the file is missing, unreadable or breaks a
// reading rule. Only regular files of at most MAX_SETTINGS_BYTES are read; anything else is
// refused with a warning. Logs nothing else, except the warning when a protected token
// password cannot be unlocked with the key beside the file (the password then becomes none).
std::optional<Settings> parse_settings(const std::filesystem::path& path);

// From settings_path(), else migrated from fallback_settings_path(), else the defaults.
Settings load_settings();
// Replaces the file at settings_path() atomically; failures are logged only.
void save_settings(const Settings& settings);

// The record of one file's text; the token password is kept exactly as stored.
std::optional<Settings> read_settings_text(std::string_view text);
// The file's text for the record, the token password written exactly as given. Fails only
// when a text is not valid UTF-8 (such a file could not be read back).
platform::Result<std::string> write_settings_text(const Settings& settings);

// The text a save would write, the password protected with the key in `folder`; with
// `create_key` false a missing key leaves the password null instead of making a key.
platform::Result<std::string> settings_file_text(const Settings& settings,
                                                 const std::filesystem::path& folder,
                                                 bool create_key);

}  // namespace client::config
