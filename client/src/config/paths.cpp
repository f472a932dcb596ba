/*
 * Chooses where the settings file lives, from the environment first and from the location of the
 * running program as a last resort. Nothing is created or checked for existence here; callers only
 * get a path.
 */
#include <cstdlib>
#include <system_error>

#include "client/config/settings_file.hpp"

namespace client::config {
namespace {

constexpr std::string_view APP_FOLDER = "tavrune";

// An environment value, when set and not empty.
std::optional<std::filesystem::path> env_path(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::filesystem::path(value);
}

}  // namespace

std::filesystem::path settings_path() {
    // A relative XDG_CONFIG_HOME is invalid by the XDG rules and is ignored.
    if (auto config_home = env_path("XDG_CONFIG_HOME"); config_home && config_home->is_absolute()) {
        return *config_home / APP_FOLDER / SETTINGS_FILE_NAME;
    }
    // Unlike XDG_CONFIG_HOME, HOME is taken even when it is relative.
    if (auto home = env_path("HOME")) {
        return *home / ".config" / APP_FOLDER / SETTINGS_FILE_NAME;
    }
    return fallback_settings_path();
}

std::filesystem::path fallback_settings_path() {
    std::error_code error;
    // On Linux this link names the running executable, so the result does not depend on the
    // working directory unless reading it fails.
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || !executable.has_parent_path()) {
        return std::filesystem::path(".") / SETTINGS_FILE_NAME;
    }
    return executable.parent_path() / SETTINGS_FILE_NAME;
}

}  // namespace client::config
