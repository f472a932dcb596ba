/*
 * Parses version texts into three numbers, limits which characters a version text may hold, and
 * reads the update source from the environment. Parsing and the character check are independent:
 * "1.2" passes the check but does not parse, because three pieces are needed.
 */
#include <charconv>
#include <cstdlib>
#include <string>
#include <vector>

#include "desktop/version.hpp"

namespace desktop {
namespace {

// One leading '+' is dropped, so "+7" gives 7, while "", "+" and "++7" give nothing.
std::optional<std::uint32_t> piece_number(std::string_view piece) {
    if (!piece.empty() && piece.front() == '+') {
        piece.remove_prefix(1);
    }
    if (piece.empty()) {
        return std::nullopt;
    }
    for (const char c : piece) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // 4294967296 consists of digits but does not fit 32 bits; from_chars reports that as an error.
    if (error != std::errc() || end != piece.data() + piece.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<VersionTriple> parse_version(std::string_view text) {
    if (!text.empty() && text.front() == 'v') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    VersionTriple triple{};
    for (std::size_t index = 0; index < 3; ++index) {
        const std::size_t dot = text.find('.');
        // Only the third piece may lack a dot after it. Each round reads up to the next dot and
        // continues behind it.
        if (dot == std::string_view::npos && index < 2) {
            return std::nullopt;
        }
        const auto number = piece_number(text.substr(0, dot));
        if (!number) {
            return std::nullopt;
        }
        triple[index] = *number;
        text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
    }
    return triple;
}

// The limit of 32 counts a leading 'v', which is accepted only in front. Other letters, spaces,
// slashes and '-' are refused.
bool is_safe_version_text(std::string_view text) {
    if (text.empty() || text.size() > 32) {
        return false;
    }
    if (text.front() == 'v') {
        text.remove_prefix(1);
    }
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || c == '.' || c == '+')) {
            return false;
        }
    }
    return true;
}

std::string_view built_in_update_base_url() {
    // Set by the build (TAVRUNE_UPDATE_BASE_URL).
    return TAVRUNE_BUILT_IN_UPDATE_BASE_URL;
}

UpdateSource update_source_from_environment() {
    UpdateSource source;
    // A variable that is set but empty counts as unset and leaves the field as UpdateSource
    // initialised it.
    if (const char* url = std::getenv("TAVRUNE_UPDATE_URL"); url && *url) {
        source.base_url = url;
    }
    if (const char* ca = std::getenv("TAVRUNE_UPDATE_CA"); ca && *ca) {
        source.extra_ca_file = ca;
    }
    return source;
}

}  // namespace desktop
