// cmake/own-network gives its program's X servers a socket folder of their own. An X server
// tells a display in use by its abstract socket, which belongs to the network namespace: in a
// folder shared with the machine, a server started there would take a display of a server
// outside, and its socket file, which clients in other namespaces (a two-host test's) reach.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "read_file.hpp"
#include "spawn/child.hpp"
#include "without_x_socket_folder.hpp"

namespace {

using namespace std::chrono_literals;

// Runs an X server under the wrapper and compares its display's socket as the server's
// namespace sees it with the file of that name that the machine's folder holds meanwhile.
const char* const SERVER_INSIDE = R"sh(own=$1 out=$2
mkfifo "$out/looked"
"$own" sh -c '
  mkfifo "$1/display"
  Xvfb -displayfd 3 -nolisten tcp 3>"$1/display" 2>"$1/xvfb.log" &
  server=$!
  # The display once the server serves it; nothing when it ends first.
  read -r display <"$1/display" || { echo "Xvfb ended" >&2; exit 1; }
  echo "$display $(stat -c %d:%i "/tmp/.X11-unix/X$display")"
  read -r _ <"$1/looked"
  kill "$server"
  wait "$server"
' sh "$out" | {
  read -r display inside || { echo "the wrapped program ended"; exit 1; }
  outside=$(stat -c %d:%i "/tmp/.X11-unix/X$display" 2>/dev/null)
  echo >"$out/looked"
  if [ "$inside" = "$outside" ]; then echo shared; else echo apart; fi
}
)sh";

bool user_namespaces_refused() {
    if (::geteuid() == 0) {
        return false;
    }
    auto probe = spawn::Child::start({.argv = {"unshare", "--user", "--map-root-user", "true"}});
    return probe && probe->wait_for(60s) != 0;
}

class OwnNetwork : public ::testing::Test {
  protected:
    void TearDown() override { std::filesystem::remove_all(folder); }
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("own-network-" + std::to_string(::getpid()));
};

TEST_F(OwnNetwork, AnXServerInsideLeavesTheMachinesSocketFolderAlone) {
    if (user_namespaces_refused()) {
        GTEST_SKIP() << "needs user namespaces, which this user may not make";
    }
    std::filesystem::create_directories(folder);
    auto run = spawn::Child::start(
        {.argv = {"sh", "-c", SERVER_INSIDE, "sh",
                  std::string(PROJECT_SOURCE_DIR) + "/cmake/own-network", folder.string()},
         .opened_files = {{STDOUT_FILENO, folder / "out", O_WRONLY | O_CREAT | O_TRUNC},
                          {STDERR_FILENO, folder / "out", O_WRONLY | O_APPEND}}});
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->wait_for(120s), 0) << read_file(folder / "out");
    EXPECT_EQ(read_file(folder / "out"), "apart\n") << read_file(folder / "xvfb.log");
}

// The build lists each test program's tests through its wrappers: as a user who is not root on a
// machine without /tmp/.X11-unix, the listing runs the program as it is, with neither a network
// nor an X server, where either wrapper would otherwise stop or start an X server, which makes
// the missing folder that user's.
using TestWrappers = OwnNetwork;

TEST_F(TestWrappers, AListingRunsTheProgramAsItIsWithoutTheXSocketFolder) {
    if (user_namespaces_refused()) {
        GTEST_SKIP() << "needs user namespaces, which this user may not make";
    }
    std::filesystem::create_directories(folder);
    for (const char* wrapper : {"own-network", "own-x-server"}) {
        SCOPED_TRACE(wrapper);
        const std::vector<std::string> listing = {
            std::string(PROJECT_SOURCE_DIR) + "/cmake/" + wrapper,
            "sh",
            "-c",
            "echo \"listed, ${DISPLAY:-no X server}\"",
            "sh",
            "--gtest_list_tests"};
        auto run = spawn::Child::start(
            {.argv = as_a_user_without_x_socket_folder(folder, listing),
             .environment = {{"DISPLAY", std::nullopt}},
             .opened_files = {{STDOUT_FILENO, folder / "out", O_WRONLY | O_CREAT | O_TRUNC},
                              {STDERR_FILENO, folder / "out", O_WRONLY | O_APPEND}}});
        ASSERT_TRUE(run) << run.error().message;
        EXPECT_EQ(run->wait_for(60s), 0) << read_file(folder / "out");
        EXPECT_EQ(read_file(folder / "out"), "listed, no X server\n");
    }
}

}  // namespace
