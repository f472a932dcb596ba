/*
 * Runs real programs through Child and checks how they start, end, take signals and die with their
 * parent. The same binary also serves as a helper: with HELPER_REPORT in its environment, a static
 * initializer takes over before main and no test runs. Tests and children talk through pipes, and
 * waits have limits, so that a hang shows as a failure.
 */
#include "spawn/child.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "spawn/pinned.hpp"

namespace {

using namespace std::chrono_literals;
using spawn::Child;

// The test program itself, for the cases that need a parent of their own to kill.
const char* const SELF = "/proc/self/exe";
// When set, the program is a parent to kill for DiesWithTheProcessThatStartedIt: it starts
// `sleep`, writes its pid to the descriptor named, and waits to be killed.
const char* const HELPER_REPORT = "SPAWN_TEST_HELPER_REPORT";

// In a normal run this only returns false. In the helper it never returns, so gtest's main is not
// reached.
[[maybe_unused]] const bool helper_ran = [] {
    const char* report = std::getenv(HELPER_REPORT);
    if (report == nullptr) {
        return false;
    }
    auto sleeper = Child::start({.argv = {"sleep", "infinity"}});
    if (!sleeper) {
        std::_Exit(1);
    }
    // The line end tells the reader that the pid is whole: without it, a part of the number could
    // pass for another process.
    const std::string line = std::to_string(sleeper->pid()) + "\n";
    if (::write(std::atoi(report), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        std::_Exit(1);
    }
    // pause returns after a handled signal, hence the loop. Leaving it would destroy `sleeper`,
    // and so kill the process the test wants to watch.
    while (true) {
        ::pause();
    }
}();

// Reads byte by byte, so that nothing after the line end is taken from the pipe. On a timeout, an
// error or the end of the pipe it returns what came so far, possibly nothing.
std::string read_line(int fd, std::chrono::milliseconds limit) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (line.empty() || line.back() != '\n') {
        // Worked out anew for each byte, so the limit covers the whole line and not each wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        char c = 0;
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0 ||
            ::read(fd, &c, 1) != 1) {
            return line;
        }
        line += c;
    }
    line.pop_back();
    return line;
}

// Both ends are close-on-exec, so a child gets only the end a test names in copied_fds.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        close_write();
        ::close(read);
    }
    // Call it once the child has its copy: while the test holds a write end, the reader never sees
    // the pipe end. The -1 keeps the destructor from closing the number again, when it may belong
    // to something else.
    void close_write() {
        if (write >= 0) {
            ::close(write);
            write = -1;
        }
    }
};

struct StartFailure {
    const char* name;
    spawn::Options options;
    std::string reason;  // a part of the error's text
    int os_code;
};

// gtest finds this by its name and prints the case's name instead of the raw bytes of the struct.
void PrintTo(const StartFailure& failure, std::ostream* out) {
    *out << failure.name;
}

class StartFailures : public testing::TestWithParam<StartFailure> {};

TEST_P(StartFailures, ComeBackWithTheirReason) {
    const auto started = Child::start(GetParam().options);
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().message.find(GetParam().reason), std::string::npos)
        << started.error().message;
    EXPECT_EQ(started.error().os_code, GetParam().os_code) << started.error().message;
}

// NotInPath and NoProgram fail before the fork; the others fail in the child and come back through
// the pipe. "/etc" has a slash, so it skips the PATH search and execve itself refuses the folder
// with EACCES.
INSTANTIATE_TEST_SUITE_P(
    Child, StartFailures,
    testing::Values(
        StartFailure{"NotInPath",
                     {.argv = {"no-such-program-here"}},
                     "cannot start no-such-program-here: not found in PATH",
                     ENOENT},
        StartFailure{"NotAFile",
                     {.argv = {"/etc"}},
                     "cannot start /etc: exec /etc: Permission denied",
                     EACCES},
        StartFailure{"Missing", {.argv = {"/no/such/program"}}, "exec /no/such/program", ENOENT},
        StartFailure{"NoFolder",
                     {.argv = {"true"}, .folder = "/no/such/folder"},
                     "folder /no/such/folder: No such file or directory",
                     ENOENT},
        StartFailure{"NoFile",
                     {.argv = {"true"},
                      .opened_files = {{STDERR_FILENO, "/no/such/folder/log", O_WRONLY | O_CREAT}}},
                     "/no/such/folder/log: No such file or directory",
                     ENOENT},
        StartFailure{"NoProgram", {}, "no program named", EINVAL}),
    [](const testing::TestParamInfo<StartFailure>& info) { return info.param.name; });

TEST(Child, ReportsHowItEnded) {
    auto exited = Child::start({.argv = {"sh", "-c", "exit 3"}});
    ASSERT_TRUE(exited) << exited.error().message;
    EXPECT_EQ(exited->wait_for(20s), 3);

    auto killed = Child::start({.argv = {"sleep", "infinity"}});
    ASSERT_TRUE(killed) << killed.error().message;
    EXPECT_TRUE(killed->running());
    // A limit of zero looks once and gives no status, since the sleeper still runs.
    EXPECT_EQ(killed->wait_for(0ms), std::nullopt);
    ASSERT_TRUE(killed->signal(SIGKILL));
    EXPECT_EQ(killed->wait_for(20s), 128 + SIGKILL);
}

TEST(Child, StopsWithSigtermThenSigkill) {
    auto polite = Child::start({.argv = {"sleep", "infinity"}});
    ASSERT_TRUE(polite);
    EXPECT_EQ(polite->stop(20s), 128 + SIGTERM);

    Pipe output;
    // An ignored signal stays ignored across exec, so the sleep is deaf to SIGTERM too. "ready"
    // comes after the trap is set; a SIGTERM sent before that would simply end the shell.
    auto deaf = Child::start({.argv = {"sh", "-c", "trap '' TERM; echo ready; exec sleep infinity"},
                              .copied_fds = {{STDOUT_FILENO, output.write}}});
    ASSERT_TRUE(deaf);
    output.close_write();
    ASSERT_EQ(read_line(output.read, 20s), "ready");
    EXPECT_EQ(deaf->stop(100ms), 128 + SIGKILL);
}

TEST(Child, RefusesToSignalOrWaitOnceReaped) {
    auto child = Child::start({.argv = {"true"}});
    ASSERT_TRUE(child);
    ASSERT_EQ(child->wait_for(20s), 0);
    EXPECT_EQ(child->pid(), -1);
    EXPECT_FALSE(child->running());
    const auto refused = child->signal(SIGKILL);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().os_code, ESRCH);
    // The status outlives the pid: it comes from what reap() stored, with no new wait.
    EXPECT_EQ(child->wait_for(0ms), 0);
}

TEST(Child, GetsItsFolderFilesAndEnvironment) {
    const auto folder =
        std::filesystem::temp_directory_path() / ("spawn-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    ::setenv("SPAWN_TEST_REMOVED", "there", 1);
    // The relative "out.txt" shows that the folder is entered before files are opened.
    // ${SPAWN_TEST_REMOVED-unset} prints "unset" only if the variable is missing, so an empty one
    // would fail the test.
    auto child = Child::start(
        {.argv = {"sh", "-c", "echo \"$PWD ${SPAWN_TEST_SET} ${SPAWN_TEST_REMOVED-unset}\""},
         .folder = folder,
         .environment = {{"SPAWN_TEST_SET", "set"}, {"SPAWN_TEST_REMOVED", std::nullopt}},
         .opened_files = {{STDOUT_FILENO, "out.txt", O_WRONLY | O_CREAT | O_TRUNC}}});
    ASSERT_TRUE(child) << child.error().message;
    ASSERT_EQ(child->wait_for(20s), 0);
    std::ifstream out(folder / "out.txt");
    std::string line;
    std::getline(out, line);
    EXPECT_EQ(line, folder.string() + " set unset");
    std::filesystem::remove_all(folder);
}

// A child started on a thread that has ended runs on: its death signal belongs to the process.
TEST(Child, OutlivesTheThreadThatStartedIt) {
    Pipe to_child;
    Pipe from_child;
    std::optional<Child> child;
    pid_t thread_id = 0;
    // Joined at once, so the thread that called start() is over before the child is used.
    std::jthread([&] {
        thread_id = static_cast<pid_t>(::syscall(SYS_gettid));
        auto started = Child::start(
            {.argv = {"cat"},
             .copied_fds = {{STDIN_FILENO, to_child.read}, {STDOUT_FILENO, from_child.write}}});
        ASSERT_TRUE(started) << started.error().message;
        child.emplace(std::move(started).value());
    }).join();
    // An ASSERT inside the lambda leaves only the lambda, so the test checks again here.
    ASSERT_TRUE(child);
    from_child.close_write();
    // The thread's entry goes once it has fully exited, after any death signal was sent.
    const auto task = "/proc/self/task/" + std::to_string(thread_id);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::filesystem::exists(task) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    // The test still holds the read end of to_child, so this write succeeds even if cat is dead;
    // it is the missing echo that would show it.
    ASSERT_EQ(::write(to_child.write, "ping\n", 5), 5);
    EXPECT_EQ(read_line(from_child.read, 20s), "ping");
}

TEST(Child, DiesWithTheProcessThatStartedIt) {
    Pipe report;
    // Copying the descriptor onto its own number keeps it open through exec, so the number passed
    // in the environment is valid in the helper.
    auto helper = Child::start({.argv = {SELF},
                                .environment = {{HELPER_REPORT, std::to_string(report.write)}},
                                .copied_fds = {{report.write, report.write}}});
    ASSERT_TRUE(helper) << helper.error().message;
    report.close_write();
    const std::string line = read_line(report.read, 20s);
    ASSERT_FALSE(line.empty()) << "the helper reported no sleeper";
    const pid_t sleeper_pid = std::stoi(line);
    // Pinned while the helper still lives, so that name and parent prove the pid is its sleeper.
    // The sleeper is no child of this test, so it cannot be waited for, only watched through the
    // pidfd.
    auto sleeper = spawn::Pinned::open(sleeper_pid, "sleep", helper->pid());
    ASSERT_TRUE(sleeper) << sleeper.error().message;

    ASSERT_TRUE(helper->signal(SIGKILL));
    EXPECT_EQ(helper->wait_for(20s), 128 + SIGKILL);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (sleeper->running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(sleeper->running()) << "the sleeper outlived the process that started it";
    // For a failed run: no Child here owns the sleeper, so it would otherwise sleep on after the
    // test.
    if (sleeper->running()) {
        static_cast<void>(sleeper->signal(SIGKILL));
    }
}

}  // namespace
