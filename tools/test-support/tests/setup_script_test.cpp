// scripts/setup itself, run by a user who may not install packages, with one of its packages
// missing from the package database that the real dpkg-query reads: a copy of the machine's
// without that package, which DPKG_ADMINDIR names. Root runs it as nobody.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "read_file.hpp"
#include "spawn/child.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Installed by scripts/setup and used by no step of the script itself.
constexpr const char* MISSING = "xdotool";

void write_program(const fs::path& path, const std::string& text) {
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

// The first `name` on PATH.
std::optional<fs::path> on_path(const std::string& name) {
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= path.size();) {
        const auto end = std::min(path.find(':', start), path.size());
        const fs::path candidate = fs::path(path.substr(start, end - start)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

class SetupScript : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::remove_all(folder_);
        fs::create_directories(folder_ / "bin");
        fs::create_directories(folder_ / "dpkg");
        fs::copy_file(fs::path(PROJECT_SOURCE_DIR) / "scripts" / "setup", folder_ / "setup");
        // The package database without the missing package's entry.
        const std::string status = read_file("/var/lib/dpkg/status");
        const std::string entry = std::string("Package: ") + MISSING + "\n";
        const auto start = status.starts_with(entry) ? 0 : status.find("\n" + entry);
        ASSERT_NE(start, std::string::npos) << MISSING << " is not installed here";
        const auto end = status.find("\n\n", start + 1);
        std::ofstream(folder_ / "dpkg" / "status")
            << status.substr(0, start) << (end == std::string::npos ? "" : status.substr(end + 1));
        // What the script runs, and no sudo.
        for (const char* program : {"env", "bash", "dpkg-query", "awk", "grep", "id"}) {
            const auto found = on_path(program);
            ASSERT_TRUE(found) << program;
            fs::create_symlink(*found, folder_ / "bin" / program);
        }
    }
    void TearDown() override { fs::remove_all(folder_); }

    // scripts/setup to its end as a user who is not root; its exit status.
    std::optional<int> run() const {
        spawn::Options options{
            .argv = {(folder_ / "setup").string()},
            .environment = {{"PATH", (folder_ / "bin").string()},
                            {"DPKG_ADMINDIR", (folder_ / "dpkg").string()}},
            .opened_files = {{STDOUT_FILENO, folder_ / "out", O_WRONLY | O_CREAT | O_TRUNC},
                             {STDERR_FILENO, folder_ / "out", O_WRONLY | O_APPEND}}};
        if (::geteuid() == 0) {
            options.argv.insert(options.argv.begin(),
                                {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
        }
        auto started = spawn::Child::start(options);
        if (!started) {
            ADD_FAILURE() << started.error().message;
            return std::nullopt;
        }
        return started->wait_for(60s);
    }

    const fs::path folder_ =
        fs::temp_directory_path() / ("setup-script-" + std::to_string(::getpid()));
};

// Without sudo, or with one that refuses this user: the missing package is named with what
// root runs to install it, nothing is tried, and the script fails.
TEST_F(SetupScript, AUserWhoMayNotInstallPackagesIsToldWhatRootRuns) {
    const std::string told = std::string("setup: missing packages: ") + MISSING +
                             "\nsetup: {}, so this user cannot "
                             "install them; as root, run:\n  apt-get update && apt-get install "
                             "--no-install-recommends " +
                             MISSING + "\n";
    const auto with_reason = [&](const std::string& reason) {
        std::string text = told;
        return text.replace(text.find("{}"), 2, reason);
    };
    {
        SCOPED_TRACE("no sudo");
        EXPECT_EQ(run(), 1);
        EXPECT_EQ(read_file(folder_ / "out"), with_reason("there is no sudo"));
    }
    {
        SCOPED_TRACE("a sudo that refuses this user");
        const fs::path calls = folder_ / "sudo-calls";
        std::ofstream{calls};
        fs::permissions(calls, fs::perms::all);
        write_program(folder_ / "bin" / "sudo",
                      "#!/bin/sh\necho \"$*\" >>'" + calls.string() +
                          "'\necho 'Sorry, this user may not run sudo here.' >&2\n"
                          "exit 1\n");
        EXPECT_EQ(run(), 1);
        EXPECT_EQ(read_file(folder_ / "out"),
                  "Sorry, this user may not run sudo here.\n" + with_reason("sudo refused"));
        EXPECT_EQ(read_file(calls), "-v\n") << "asked for nothing but leave to use it";
    }
}

}  // namespace
