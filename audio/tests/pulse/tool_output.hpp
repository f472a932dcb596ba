#pragma once

// Runs a shell command of a test (pactl, the share tools) and reads figures from its output.

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

namespace pulse_test {

struct CommandRun {
    int status = -1;
    std::string output;
};

// Standard output and standard error together; status as pclose gives it.
inline CommandRun run(const std::string& command) {
    CommandRun result;
    FILE* pipe = ::popen(("{ " + command + "; } 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        result.output += buffer;
    }
    result.status = ::pclose(pipe);
    return result;
}

// The number after `label` in a tool's output.
inline double figure(const std::string& output, const std::string& label) {
    std::smatch match;
    if (!std::regex_search(output, match, std::regex(label + ": (-?[0-9.]+)"))) {
        ADD_FAILURE() << "no '" << label << "' in:\n" << output;
        return 0.0;
    }
    return std::stod(match[1]);
}

}  // namespace pulse_test
