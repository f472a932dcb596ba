#pragma once

// A fresh directory under the system's temporary folder, removed with everything in it.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "test_support/temp_folder.hpp"

namespace server::testing {

class TempDir : public ::test_support::TempFolder {
  public:
    TempDir() : TempFolder("dovrel-test-") {}
};

inline void write_file(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

}  // namespace server::testing
