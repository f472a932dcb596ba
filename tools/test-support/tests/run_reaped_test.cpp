// scripts/run-reaped itself: the command starts with the signals that CTest gives it, and at the
// time bound all that runs in the command's process group is ended, not only the command.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "e2e/relay_e2e.hpp"
#include "read_file.hpp"
#include "spawn/child.hpp"

namespace {

using namespace std::chrono_literals;

struct Reaped {
    std::optional<int> status;
    std::string said;  // the command's output and errors
    std::string left;  // what run-reaped wrote to its LEFT_FILE
};

Reaped run_reaped(const e2e::TempFolder& folder, const std::string& seconds,
                  const std::string& script) {
    const auto out = folder.path() / "out";
    auto run = spawn::Child::start(
        {.argv = {std::string(PROJECT_SOURCE_DIR) + "/scripts/run-reaped", seconds,
                  (folder.path() / "left").string(), "sh", "-c", script, folder.path().string()},
         .opened_files = {{STDOUT_FILENO, out, O_WRONLY | O_CREAT | O_TRUNC},
                          {STDERR_FILENO, out, O_WRONLY | O_APPEND}}});
    if (!run) {
        ADD_FAILURE() << run.error().message;
        return {};
    }
    // Only ends a hang.
    const auto status = run->wait_for(300s);
    return {status, read_file(out), read_file(folder.path() / "left")};
}

// A pipeline ends once its reader has, and a file beyond the size limit ends its writer: as
// under CTest, not as under Python, which ignores SIGPIPE and SIGXFSZ for itself.
TEST(RunReaped, TheCommandStartsWithSigpipeAndSigxfszAtTheirDefaults) {
    struct Case {
        const char* what;
        const char* script;
        int status;
    };
    const std::vector<Case> cases = {
        {"a pipeline whose writer loops", "while :; do echo; done | head -n 1 >/dev/null", 0},
        {"a file beyond the size limit", "ulimit -f 1; head -c 4096 /dev/zero >\"$0/big\"",
         128 + SIGXFSZ},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        const e2e::TempFolder folder;
        // The bound ends the loop only where SIGPIPE is ignored.
        const auto reaped = run_reaped(folder, "120", each.script);
        EXPECT_EQ(reaped.status, each.status) << reaped.said;
        EXPECT_EQ(reaped.left, "");
    }
}

// The shell ends at SIGTERM, and its child, in its process group, with it: nothing is left for
// the kill once the command has ended. The child waits for a lock that this test holds, so it
// outlives the bound, yet not the test. (A machine too loaded to start it within the bound would
// leave nothing either way.)
TEST(RunReaped, AtTheBoundTheCommandsWholeProcessGroupIsEnded) {
    const e2e::TempFolder folder;
    const int held = ::open((folder.path() / "held").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    const bool locked = ::flock(held, LOCK_EX) == 0;
    const auto reaped =
        locked ? run_reaped(folder, "5", "flock \"$0/held\" true & wait") : Reaped{};
    ::close(held);
    ASSERT_TRUE(locked);
    EXPECT_EQ(reaped.status, 124) << reaped.said;
    EXPECT_EQ(reaped.left, "");
}

}  // namespace
