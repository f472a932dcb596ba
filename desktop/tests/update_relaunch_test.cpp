#include "desktop/update/relaunch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/update/inherited_descriptors.hpp"
#include "e2e/relay_e2e.hpp"
#include "test_support/log_capture.hpp"
#include "ui/testing/process.hpp"
#include "update_archives.hpp"

namespace desktop::testing {
namespace {

namespace fs = std::filesystem;

TEST(ExecutablePath, CapturedOnceFromTheLink) {
    e2e::TempFolder folder;
    fs::copy_file("/bin/sleep", folder.path() / "tavrune");
    ui::testing::Process running({(folder.path() / "tavrune").string(), "60"});
    const std::string link = "/proc/" + std::to_string(running.pid()) + "/exe";

    update::capture_executable_path(link);
    // The update's rename over the running file: the link now names a deleted file, and the
    // path kept from before is still the one to start.
    write_file(folder.path() / "new", "new");
    fs::rename(folder.path() / "new", folder.path() / "tavrune");

    EXPECT_EQ(fs::read_symlink(link).string(), (folder.path() / "tavrune").string() + " (deleted)");
    const auto captured = update::captured_executable_path();
    ASSERT_TRUE(captured.ok()) << captured.error().message;
    EXPECT_EQ(*captured, folder.path() / "tavrune");

    update::capture_executable_path(folder.path() / "no-such-link");
    const auto missing = update::captured_executable_path();
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message, "Failed to locate current exe: No such file or directory");
    update::capture_executable_path();
}

// Waits for a file the relaunched program writes; the program runs on its own.
std::string wait_for_record(const fs::path& record) {
    for (int i = 0; i < 200 && !fs::exists(record.string() + ".done"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return read_file(record);
}

// The test's folder, which gtest's death-test child takes too. In the threadsafe style (as
// scripts/process-faults runs the tests) that child runs the test again from its start in a
// process of its own: a folder it made itself would be one the test never looks into, and one
// that nothing removes, since the child ends in relaunch's _exit. The test names its folder in
// the environment, which the child inherits.
class FolderSharedWithDeathTest {
  public:
    FolderSharedWithDeathTest() {
        const char* named = std::getenv(kVariable);
        if (named != nullptr && !GTEST_FLAG_GET(internal_run_death_test).empty()) {
            path_ = named;
            return;
        }
        owned_.emplace();
        path_ = owned_->path();
        ::setenv(kVariable, path_.c_str(), 1);
    }
    ~FolderSharedWithDeathTest() {
        if (owned_) {
            ::unsetenv(kVariable);
        }
    }
    FolderSharedWithDeathTest(const FolderSharedWithDeathTest&) = delete;
    FolderSharedWithDeathTest& operator=(const FolderSharedWithDeathTest&) = delete;

    const fs::path& path() const { return path_; }

  private:
    static constexpr const char* kVariable = "RELAUNCH_TEST_FOLDER";
    std::optional<e2e::TempFolder> owned_;
    fs::path path_;
};

struct RelaunchCase {
    std::string label;
    bool noted;
    std::string descriptors;
};
void PrintTo(const RelaunchCase& each, std::ostream* out) {
    *out << each.label;
}

// One case a test: the threadsafe style's child runs the whole test up to its death test, and
// would wait in each earlier case for a program it never started.
class Relaunched : public ::testing::TestWithParam<RelaunchCase> {};

// The new version starts with no arguments, in the same working folder and environment,
// after `before_spawn`; the old one ends with status 0. It holds the descriptors the old one
// was started with and still holds (7), none the old one opened (8, and 6, which then names
// another file), and no other when none were noted.
TEST_P(Relaunched, StartsTheProgramAndEndsWithStatusZero) {
    const auto& [label, noted, descriptors] = GetParam();
    const FolderSharedWithDeathTest folder;
    const fs::path record = folder.path() / "record";
    const fs::path program = folder.path() / "tavrune";
    write_file(program,
               "#!/bin/sh\n"
               "{ echo \"args=$#\"; echo \"cwd=$(pwd)\"; echo \"mark=$UPDATE_TEST_MARK\";\n"
               "  for fd in 6 7 8 9; do [ -e /proc/$$/fd/$fd ] && echo \"fd $fd\"; done; } > '" +
                   record.string() +
                   "'\n"
                   "touch '" +
                   record.string() + ".done'\n");
    fs::permissions(program, fs::perms::owner_all);
    const fs::path marker = folder.path() / "released";
    const fs::path cwd = fs::current_path();

    EXPECT_EXIT(
        {
            ::setenv("UPDATE_TEST_MARK", "kept", 1);
            ::dup2(::open("/dev/null", O_RDONLY), 6);
            ::dup2(::open("/dev/null", O_RDONLY), 7);
            if (noted) {
                update::note_inherited_descriptors();
            }
            ::dup2(::open(program.c_str(), O_RDONLY), 6);
            ::dup2(::open("/dev/null", O_RDONLY), 8);
            ::dup2(::open("/dev/null", O_RDONLY | O_CLOEXEC), 9);
            fs::current_path(folder.path());
            (void)update::relaunch(program, [&] { write_file(marker, "before"); });
            std::_Exit(3);
        },
        ::testing::ExitedWithCode(0), "");

    EXPECT_EQ(wait_for_record(record),
              "args=0\ncwd=" + folder.path().string() + "\nmark=kept\n" + descriptors);
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_EQ(fs::current_path(), cwd);
}

INSTANTIATE_TEST_SUITE_P(Descriptors, Relaunched,
                         ::testing::Values(RelaunchCase{"StartedWithDescriptors", true, "fd 7\n"},
                                           RelaunchCase{"StartedWithNone", false, ""}),
                         [](const auto& info) { return info.param.label; });

TEST(Relaunch, FailureIsReportedAfterLettingGo) {
    struct Case {
        std::string label;
        std::string file_text;  // empty: no file
        std::string error;
    };
    const std::vector<Case> cases = {
        {"missing program", "", "Failed to relaunch: No such file or directory"},
        {"not executable", "#!/bin/sh\n", "Failed to relaunch: Permission denied"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.label);
        e2e::TempFolder folder;
        const fs::path program = folder.path() / "tavrune";
        if (!row.file_text.empty()) {
            write_file(program, row.file_text);
            fs::permissions(program, fs::perms::owner_read | fs::perms::owner_write);
        }
        test_support::LogCapture log({"tavrune::ui::update"});
        int released = 0;

        const auto relaunched = update::relaunch(program, [&] { ++released; });

        ASSERT_FALSE(relaunched.ok());
        EXPECT_EQ(relaunched.error().message, row.error);
        EXPECT_EQ(released, 1);
        EXPECT_TRUE(log.contains("info Relaunching " + program.string()));
    }
}

}  // namespace
}  // namespace desktop::testing
