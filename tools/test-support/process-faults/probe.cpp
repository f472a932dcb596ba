// A test program for scripts/process-faults' own tests: its test Probe.Acts does what
// PROCESS_FAULTS_PROBE_ACTION says, so that each way a test can end under the faults is seen;
// each of its Timed tests writes down when it ran, so that what runs beside what is seen.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

std::string environment(const char* name) {
    const char* given = std::getenv(name);
    return given != nullptr ? given : "";
}

// One line to an O_APPEND file with one write, so that lines of tests side by side stay whole.
void append_line(const std::string& path, const std::string& line) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(::write(fd, (line + "\n").data(), line.size() + 1),
              static_cast<ssize_t>(line.size() + 1));
    ::close(fd);
}

// Starts a child that ends at once and waits for it: whether it started.
bool start_and_wait() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(0);
    }
    return pid > 0 && ::waitpid(pid, nullptr, 0) == pid;
}

// Starts a wait in a session of its own, out of reach of a kill of this process group, which
// starts one more of its own, and writes both pids to PROCESS_FAULTS_PROBE_PIDS. They wait for
// the lock PROCESS_FAULTS_PROBE_HOLD, which the step's test holds: they last until the step kills
// them, and a step that misses them leaves them only until its test has ended.
void start_waits_in_own_session() {
    const std::string pids = environment("PROCESS_FAULTS_PROBE_PIDS");
    const std::string hold = environment("PROCESS_FAULTS_PROBE_HOLD");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        ::execlp("sh", "sh", "-c", "flock \"$1\" true & echo $! >>\"$0\"; exec flock \"$1\" true",
                 pids.c_str(), hold.c_str(), nullptr);
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    append_line(pids, std::to_string(pid));
}

// Starts a child that ends a second after this process has ended: the step waits for it. The
// second is no bound: it only keeps the child from ending before the step first looks.
void start_child_that_ends_after_it() {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ends[1]);
        char byte;
        while (::read(ends[0], &byte, 1) != 0) {
        }
        const timespec second = {1, 0};
        ::nanosleep(&second, nullptr);
        ::_exit(0);
    }
    ::close(ends[0]);
    ASSERT_GT(pid, 0);
    // Its end stays open until this process ends.
}

// Fails the program's set-up, before any test, as PROCESS_FAULTS_PROBE_ACTION says.
class FailedSetUp : public ::testing::Environment {
  public:
    void SetUp() override {
        if (environment("PROCESS_FAULTS_PROBE_ACTION") == "fail-program-set-up") {
            FAIL() << "the program's set-up fails";
        }
    }
};
const auto* const failed_set_up = ::testing::AddGlobalTestEnvironment(new FailedSetUp);

class Probe : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (environment("PROCESS_FAULTS_PROBE_ACTION") == "fail-suite-set-up") {
            FAIL() << "the suite's set-up fails";
        }
    }
};

TEST_F(Probe, Acts) {
    const std::string action = environment("PROCESS_FAULTS_PROBE_ACTION");
    if (action == "signal-own-group") {
        // Signal 0 only tests the kill; the injector refuses it anyway.
        static_cast<void>(::kill(0, 0));
        static_cast<void>(::waitpid(-1, nullptr, WNOHANG));
    } else if (action == "wait-for-own-group") {
        static_cast<void>(::waitpid(-::getpgrp(), nullptr, WNOHANG));
    } else if (action == "abort") {
        std::abort();
    } else if (action == "hang") {
        start_waits_in_own_session();
        for (;;) {
            ::pause();
        }
    } else if (action == "leave-a-process") {
        start_waits_in_own_session();
    } else if (action == "leave-a-process-that-ends-after-it") {
        start_child_that_ends_after_it();
    } else if (action == "leave-a-folder") {
        const auto folder = std::filesystem::temp_directory_path() / "probe-left";
        std::filesystem::create_directories(folder);
        append_line(folder / "file", "left");
    } else if (action == "fail-with-bytes-that-are-not-utf-8") {
        ADD_FAILURE() << "bytes \xff\xfe that are not UTF-8";
    } else if (action == "skip") {
        GTEST_SKIP() << "the probe skips";
    } else if (action == "start-twice") {
        // The second start fails under the faults, and so does the test: a finish.
        EXPECT_TRUE(start_and_wait());
        EXPECT_TRUE(start_and_wait());
    } else if (action.starts_with("fail-") && action.ends_with("-set-up")) {
        ADD_FAILURE() << "the test ran after its set-up failed";
    } else {
        EXPECT_EQ(action, "nothing");
    }
}

// Writes "PROGRAM.TEST START END" (steady clock, ns) to PROCESS_FAULTS_PROBE_TIMES.
class Timed : public ::testing::TestWithParam<int> {};

TEST_P(Timed, Runs) {
    const auto now = [] { return std::chrono::steady_clock::now().time_since_epoch().count(); };
    const auto start = now();
    // Only widens the window in which a step that wrongly runs two of them side by side shows
    // them overlapping; no check depends on how long it takes, and a loaded machine only widens
    // it more. No event could end it instead: a test rightly run alone cannot tell, without
    // knowing the step's order, whether another would have come beside it.
    std::this_thread::sleep_for(500ms);
    append_line(environment("PROCESS_FAULTS_PROBE_TIMES"),
                std::filesystem::read_symlink("/proc/self/exe").filename().string() + "." +
                    std::to_string(GetParam()) + " " + std::to_string(start) + " " +
                    std::to_string(now()));
}

INSTANTIATE_TEST_SUITE_P(Each, Timed, ::testing::Range(0, 4));

}  // namespace
