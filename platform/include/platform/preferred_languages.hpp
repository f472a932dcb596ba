#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Reads one environment variable; absent gives nullopt.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
std::optional<std::string> process_env(std::string_view name);

// The user's most preferred UI language name as the locale settings give it: LANGUAGE (a
// colon-separated list), then LC_ALL, LC_MESSAGES and LANG. ".codeset" and "@modifier" are
// cut off; empty names, "C" and "POSIX" are skipped. Nothing usable gives nullopt.
std::optional<std::string> preferred_ui_language(const EnvLookup& env = process_env);

}  // namespace platform
