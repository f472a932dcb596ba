#pragma once

// A program's path as a shell would find it, also in the system folders that a user's PATH
// often leaves out (ip and mkfs.ext4 live in /usr/sbin), or nothing.

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>

namespace e2e {

inline std::optional<std::string> find_program(const std::string& name) {
    std::stringstream folders(std::string(std::getenv("PATH") ? std::getenv("PATH") : "") +
                              ":/usr/sbin:/sbin:/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const std::string candidate = folder + "/" + name;
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

}  // namespace e2e
