#pragma once

// The client's own version, the update server's version answer and the check on the
// "version-check" thread. Logs under "tavrune::ui::splash".

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace desktop {

// The client's own version, "MAJOR.MINOR.PATCH": what the update server's answer is compared
// with. A release names it at build time (TAVRUNE_VERSION); an executable that defines this
// itself takes the place of the build's.
std::string_view built_in_version();
// Where clients look for updates: https, the host and at most a path, no trailing '/'. A
// publisher names it at build time (TAVRUNE_UPDATE_BASE_URL); the default is a reserved name
// that fails at once, as this project runs no update server.
std::string_view built_in_update_base_url();

using VersionTriple = std::array<std::uint32_t, 3>;

// One lower-case 'v' dropped, then at least three '.'-separated pieces, the first three each
// an optional '+' and decimal digits within 32 bits; later pieces are not looked at.
std::optional<VersionTriple> parse_version(std::string_view text);

// What may reach the download address and the archive name: an optional leading 'v', then
// only ASCII digits, '.' and '+', at most 32 bytes.
bool is_safe_version_text(std::string_view text);

struct UpdateSource {
    std::string base_url = std::string(built_in_update_base_url());
    std::optional<std::string> extra_ca_file;
};

// TAVRUNE_UPDATE_URL and TAVRUNE_UPDATE_CA over the built-in defaults.
UpdateSource update_source_from_environment();

// Asks the server and logs the outcome; the newer version's text, or none.
std::optional<std::string> check_version(const UpdateSource& source);

// Starts the detached "version-check" thread that posts VersionChecked; when the thread
// cannot be started, the check counts as failed and VersionChecked(none) is posted at once.
void start_version_check(UpdateSource source);

}  // namespace desktop
