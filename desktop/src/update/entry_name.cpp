/*
 * Judges an archive entry's raw name by a series of tests and returns the reason of the first that
 * fails, or none for a single top-level name. The name is only read as text; the file system is
 * not consulted.
 */
#include "entry_name.hpp"

#include <vector>

namespace desktop::update {
namespace {

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

bool has_drive_prefix(std::string_view name) {
    return name.size() >= 2 && name[1] == ':' &&
           ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

// Empty parts are kept: "a//b" gives "a", "" and "b". The loop runs one step past the end to push
// the last part.
std::vector<std::string_view> components(std::string_view name) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || is_separator(name[i])) {
            parts.push_back(name.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

}  // namespace

std::optional<std::string> skip_reason(std::string_view raw_name) {
    if (raw_name.empty()) {
        return "empty name";
    }
    if (raw_name.find('\0') != std::string_view::npos) {
        return "NUL in the name";
    }
    if (is_separator(raw_name.front()) || has_drive_prefix(raw_name)) {
        return "absolute name";
    }
    // For "a/../../b" the depth goes 1, 0, -1 and the name is refused. "a/../b" passes here but
    // fails the single-component test below.
    int depth = 0;
    for (const auto part : components(raw_name)) {
        if (part == "..") {
            if (--depth < 0) {
                return "name climbs out of the archive";
            }
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
    }
    // Must come before the count: "docs/" splits into "docs" and "", which would be reported as
    // not at the top level.
    if (is_separator(raw_name.back())) {
        return "folder";
    }
    if (components(raw_name).size() != 1 || raw_name == "." || raw_name == "..") {
        return "not at the top level";
    }
    return std::nullopt;
}

}  // namespace desktop::update
