#pragma once

// The versions the update tests use, derived from the client's built-in one: a build of any
// TAVRUNE_VERSION passes them, and a comparison with a fixed version does not.

#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/version.hpp"

namespace desktop::testing {

inline VersionTriple built_in_triple() {
    return parse_version(built_in_version()).value();
}

inline std::string version_text(const VersionTriple& version) {
    return std::to_string(version[0]) + "." + std::to_string(version[1]) + "." +
           std::to_string(version[2]);
}

// This client's own version.
inline std::string current_version() {
    return std::string(built_in_version());
}

// The next patch release, and the next minor and major ones.
inline std::string next_patch_version() {
    const auto [major, minor, patch] = built_in_triple();
    return version_text({major, minor, patch + 1});
}
inline std::string next_minor_version() {
    const auto [major, minor, patch] = built_in_triple();
    return version_text({major, minor + 1, 0});
}
inline std::string next_major_version() {
    const auto [major, minor, patch] = built_in_triple();
    return version_text({major + 1, 0, 0});
}

// A release before this one, as close as the numbers allow; this one for 0.0.0.
inline std::string older_version() {
    auto [major, minor, patch] = built_in_triple();
    if (patch > 0) {
        return version_text({major, minor, patch - 1});
    }
    if (minor > 0) {
        return version_text({major, minor - 1, 99});
    }
    return major > 0 ? version_text({major - 1, 99, 99}) : current_version();
}

// A release that a test only names, such as another archive beside the program: never one
// that it downloads, installs or refuses; `n` tells several apart.
inline std::string unrelated_version(std::uint32_t n = 0) {
    const auto [major, minor, patch] = built_in_triple();
    return version_text({major + 2, minor, n});
}

// The name of the release archive of `version` for this platform.
inline std::string archive_of(std::string_view version) {
    return "tavrune-v" + std::string(version) + "-linux-x64.zip";
}

}  // namespace desktop::testing
