// A test program for scripts/process-faults' own tests: its one test does what
// PROCESS_FAULTS_PROBE_ACTION says, so that each way a test can end under the faults is seen.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

// Starts a child that ends at once and waits for it: whether it started.
bool start_and_wait() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(0);
    }
    return pid > 0 && ::waitpid(pid, nullptr, 0) == pid;
}

TEST(Probe, Acts) {
    const char* given = std::getenv("PROCESS_FAULTS_PROBE_ACTION");
    const std::string action = given != nullptr ? given : "";
    if (action == "signal-own-group") {
        // Signal 0 only tests the kill; the injector refuses it anyway.
        static_cast<void>(::kill(0, 0));
        static_cast<void>(::waitpid(-1, nullptr, WNOHANG));
    } else if (action == "abort") {
        std::abort();
    } else if (action == "hang") {
        for (;;) {
            ::pause();
        }
    } else if (action == "start-twice") {
        // The second start fails under the faults, and so does the test: a finish.
        EXPECT_TRUE(start_and_wait());
        EXPECT_TRUE(start_and_wait());
    } else {
        EXPECT_EQ(action, "nothing");
    }
}

}  // namespace
