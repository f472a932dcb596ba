// cmake/own-x-server signals its X server at the end only while the server is its own child:
// once the server has ended and been reaped, its pid may be another process's.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "own_pid_namespace.hpp"
#include "read_file.hpp"
#include "spawn/child.hpp"

namespace {

using namespace std::chrono_literals;

// In a pid namespace of its own, where the next pid can be chosen: the program run on the
// server ends the server, and once it is reaped (waited for through a pidfd), a decoy takes its
// pid; the decoy ends with the namespace.
const char* const REUSE = R"sh(own=$1 out=$2
"$own" sh -c '
  for entry in /proc/[0-9]*; do
    [ "$(cat "$entry/comm" 2>/dev/null)" = Xvfb ] && xvfb=${entry#/proc/}
  done
  kill "$xvfb"
  python3 -c "import contextlib, os, select, sys
with contextlib.suppress(ProcessLookupError):  # already gone
    select.select([os.pidfd_open(int(sys.argv[1]))], [], [])" "$xvfb"
  echo $((xvfb - 1)) >/proc/sys/kernel/ns_last_pid
  sleep infinity &
  echo "$xvfb $!" >"$1/pids"
' sh "$out"
read -r xvfb decoy <"$out/pids"
[ "$xvfb" = "$decoy" ] || { echo "the decoy did not take the pid"; exit 2; }
if [ -e "/proc/$decoy" ]; then echo "untouched"; else echo "signalled"; fi
)sh";

class OwnXServer : public ::testing::Test {
  protected:
    void TearDown() override { std::filesystem::remove_all(folder); }
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("own-x-server-" + std::to_string(::getpid()));
};

TEST_F(OwnXServer, LeavesAProcessThatTookThePidOfItsEndedServerAlone) {
    std::filesystem::create_directories(folder);
    // Whatever is left in the namespace ends with its first process.
    auto run = spawn::Child::start(
        {.argv = in_own_pid_namespace({"sh", "-c", REUSE, "sh",
                                       std::string(PROJECT_SOURCE_DIR) + "/cmake/own-x-server",
                                       folder.string()}),
         .opened_files = {{STDOUT_FILENO, folder / "out", O_WRONLY | O_CREAT | O_TRUNC},
                          {STDERR_FILENO, folder / "out", O_WRONLY | O_APPEND}}});
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->wait_for(60s), 0) << read_file(folder / "out");
    EXPECT_EQ(read_file(folder / "out"), "untouched\n");
}

}  // namespace
