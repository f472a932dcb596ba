/*
 * Picks the user's interface language from the locale variables. The LANGUAGE list is tried in
 * order, then LC_ALL, LC_MESSAGES and LANG, and the first usable name wins. Variables are read
 * through the lookup passed in, a role process_env can fill with the real environment.
 */
#include "platform/preferred_languages.hpp"

#include <array>
#include <cstdlib>

namespace platform {

namespace {

// "pt_BR.UTF-8@euro" -> "pt_BR"; "C", "POSIX" and "" -> nothing.
std::optional<std::string> usable_name(std::string_view name) {
    name = name.substr(0, name.find_first_of(".@"));
    if (name.empty() || name == "C" || name == "POSIX") {
        return std::nullopt;
    }
    return std::string(name);
}

}  // namespace

std::optional<std::string> process_env(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

std::optional<std::string> preferred_ui_language(const EnvLookup& env) {
    if (auto list = env("LANGUAGE")) {
        std::string_view rest = *list;
        while (!rest.empty()) {
            const auto colon = rest.find(':');
            if (auto name = usable_name(rest.substr(0, colon))) {
                return name;
            }
            // "C:de_DE" skips "C" and goes on with "de_DE"; an entry with no colon after it is the
            // last.
            rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
        }
    }
    // Also reached when LANGUAGE is set but has no usable entry.
    for (const char* variable : std::array{"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (auto value = env(variable)) {
            if (auto name = usable_name(*value)) {
                return name;
            }
        }
    }
    return std::nullopt;
}

}  // namespace platform
