#include "platform/open_link.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An xdg-open first on PATH that writes its argument and then the targets of its open
// descriptors, one a line.
class RecordingOpener {
  public:
    RecordingOpener() : old_path_(std::getenv("PATH")) {
        std::string pattern = (fs::temp_directory_path() / "open-link-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        dir_ = pattern;
        const auto script = dir_ / "xdg-open";
        const auto record = (dir_ / "record").string();
        // The listing's own descriptor is gone by the time readlink looks at it.
        std::ofstream(script) << "#!/bin/sh\n{ echo \"$1\"; for fd in /proc/$$/fd/*; do "
                                 "readlink \"$fd\"; done; } >'"
                              << record << ".tmp' 2>/dev/null\nmv '" << record << ".tmp' '"
                              << record << "'\n";
        fs::permissions(script, fs::perms::owner_all);
        ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
    }
    ~RecordingOpener() {
        ::setenv("PATH", old_path_.c_str(), 1);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    const fs::path& dir() const { return dir_; }

    // What the opener wrote, once it has; empty when it never did.
    std::string record() const {
        const auto file = dir_ / "record";
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!fs::exists(file) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

  private:
    fs::path dir_;
    std::string old_path_;
};

TEST(OpenLink, TheOpenerGetsTheAddressButNoneOfTheCallersDescriptors) {
    RecordingOpener opener;
    const auto marker = opener.dir() / "held-by-the-caller";
    std::ofstream(marker) << "x";
    // Inheritable, as a shell's lock is, and above the standard three even when one is closed.
    const int opened = ::open(marker.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(opened, 0);
    const int held = ::fcntl(opened, F_DUPFD, 3);
    ::close(opened);
    ASSERT_GE(held, 3);

    const auto started = platform::open_link("https://example.org/a");
    ::close(held);
    ASSERT_TRUE(started.ok()) << started.error().message;
    const std::string record = opener.record();
    ASSERT_TRUE(record.starts_with("https://example.org/a\n")) << record;
    EXPECT_EQ(record.find(marker.string()), std::string::npos) << record;
}

}  // namespace
