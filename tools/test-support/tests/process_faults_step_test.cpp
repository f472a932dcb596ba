// scripts/process-faults on a build of probe programs, reached through a symlink as a build
// folder can be: each way a probe's test ends under the faults and what the step makes of it,
// and which tests the step runs beside which.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "read_file.hpp"
#include "spawn/child.hpp"

namespace {

using namespace std::chrono_literals;

// Both members stay empty when the step could not be started, so a check of the status fails then
// too.
struct Said {
    std::optional<int> status;
    std::string text;  // its output and errors
};

// A lock held for as long as it lives, which the probe's waits wait for: what a step leaves of
// them ends with the test.
class HeldLock {
  public:
    // Opens path_, not the moved-from parameter. O_CLOEXEC matters because a flock belongs to the
    // open file: a copy of the descriptor inherited by the step would keep the lock held after the
    // destructor closed this one.
    explicit HeldLock(std::filesystem::path path)
        : path_(std::move(path)), fd_(::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)) {
        EXPECT_TRUE(fd_ >= 0 && ::flock(fd_, LOCK_EX) == 0) << path_;
    }
    // Closing the only descriptor releases the lock, so a `flock` still waiting for it gets its
    // turn, runs `true` and ends.
    ~HeldLock() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        std::filesystem::remove(path_);
    }
    // A copy would close the same descriptor a second time and remove the file under the first
    // holder.
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    // Declared before fd_, as members are initialised in this order and the open reads path_.
    std::filesystem::path path_;
    int fd_;
};

// A checkout with the real step and a list of tests that may skip, and a build of copies of the
// probe, all in a folder of the test's own.
class ProcessFaultsStep : public ::testing::Test {
  protected:
    void TearDown() override { std::filesystem::remove_all(folder_); }

    // `tests` as gtest_discover_tests writes them: the CTest name, the program (a copy of the
    // probe), its --gtest_filter and the test's CTest properties.
    struct Listed {
        std::string name;
        std::string program;
        std::string filter;
        // Goes unchanged into set_tests_properties, so it is written as CMake words: a name and a
        // quoted value.
        std::string properties = "";
    };
    // Lays out the checkout and the build for the next run(). A test may call it repeatedly: it
    // starts by removing the folder, so neither the output nor the pids of one case can be read as
    // those of the next.
    void make(const std::vector<Listed>& tests, const std::string& may_skip = "",
              bool preloadable = true) {
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(real_ / "tests");
        std::filesystem::create_directories(real_ / "lib");
        std::filesystem::create_directories(folder_ / "scripts");
        std::filesystem::create_directory_symlink(real_, link_);
        for (const char* script : {"process-faults", "run-reaped", "skips.py"}) {
            std::filesystem::copy_file(std::string(PROJECT_SOURCE_DIR) + "/scripts/" + script,
                                       folder_ / "scripts" / script);
        }
        std::ofstream(folder_ / "scripts/may-skip") << "# the tests that may skip\n" << may_skip;
        if (preloadable) {
            std::filesystem::copy_file(PROCESS_FAULTS_LIBRARY, real_ / "lib/libprocess_faults.so");
        } else {
            // The file is there but is no shared object: the dynamic loader reports that, ignores
            // it and still runs the program, so the probe runs without any faults.
            std::ofstream(real_ / "lib/libprocess_faults.so") << "not a library\n";
        }
        // Closed, and so flushed, when make() returns, before run() starts the step that reads the
        // build.
        std::ofstream listing(real_ / "CTestTestfile.cmake");
        for (const auto& test : tests) {
            // Tests of one program share one copy, and copy_file would throw on a file that exists
            // already.
            if (!std::filesystem::exists(real_ / "tests" / test.program)) {
                std::filesystem::copy_file(PROCESS_FAULTS_PROBE, real_ / "tests" / test.program);
            }
            // The bracket quotes [=[ ]=] let CMake take the name literally. The program and
            // working directory are given through the link, never by the real folder.
            listing << "add_test([=[" << test.name << "]=] \""
                    << (link_ / "tests" / test.program).string()
                    << "\" \"--gtest_filter=" << test.filter << "\")\n"
                    << "set_tests_properties([=[" << test.name
                    << "]=] PROPERTIES WORKING_DIRECTORY \"" << link_.string() << "\" "
                    << test.properties << ")\n";
        }
    }

    Said run(std::map<std::string, std::optional<std::string>> environment) const {
        // merge() adds only the keys that the caller did not set: PROCESS_FAULTS_JOBS given as "8"
        // stays "8", while one not given is unset, so that a setting in the environment of whoever
        // runs these tests does not change the result.
        environment.merge(std::map<std::string, std::optional<std::string>>{
            {"PROCESS_FAULTS_FILTER", std::nullopt},
            {"PROCESS_FAULTS_KEEP", std::nullopt},
            {"PROCESS_FAULTS_JOBS", std::nullopt}});
        auto step = spawn::Child::start(
            {.argv = {(folder_ / "scripts/process-faults").string(), link_.string()},
             .environment = environment,
             .opened_files = {{STDOUT_FILENO, folder_ / "out", O_WRONLY | O_CREAT | O_TRUNC},
                              {STDERR_FILENO, folder_ / "out", O_WRONLY | O_APPEND}}});
        if (!step) {
            ADD_FAILURE() << step.error().message;
            return {};
        }
        // Only ends a hang: the step on a loaded machine may take long.
        const auto status = step->wait_for(600s);
        return {status, read_file(folder_ / "out")};
    }

    // The pid in the name keeps test programs that run at the same time out of each other's
    // folders.
    const std::filesystem::path folder_ = std::filesystem::temp_directory_path() /
                                          ("process-faults-step-" + std::to_string(::getpid()));
    const std::filesystem::path real_ = folder_ / "real";
    const std::filesystem::path link_ = folder_ / "link";
    // Lies outside folder_, which make() empties after the lock was taken: were its file removed,
    // a wait started later would create a new one of that name and get its lock at once.
    const HeldLock hold_{std::filesystem::temp_directory_path() /
                         ("process-faults-step-hold-" + std::to_string(::getpid()))};
};

// Whether the process `pid` is one of the probe's waits for `hold`, by what /proc says of it.
bool wait_runs(const std::string& pid, const std::filesystem::path& hold) {
    // Each argument in cmdline ends with a NUL, the last one too, hence the space after `true`.
    // For a process that is gone the text is empty and the answer false; comparing the whole
    // command also tells a wait from another process that took its pid.
    auto command = read_file("/proc/" + pid + "/cmdline");
    std::replace(command.begin(), command.end(), '\0', ' ');
    return command == "flock " + hold.string() + " true ";
}

TEST_F(ProcessFaultsStep,
       FailsForEachTestThatWentBeyondItsChildrenNeverFinishedSkippedOrLeftAProcess) {
    // One run of the step with a single listed test. `said` must occur somewhere in the output,
    // and a PID in it stands for the pid of each wait that the probe wrote down.
    struct Case {
        const char* what;
        const char* action;
        std::string said;
        int status = 1;
        const char* seconds = "120";
        // Becomes the --gtest_filter only; the CTest name stays probe.Probe.Acts, so a filter such
        // as Probe.None leaves a listed test that runs nothing.
        const char* filter = "Probe.Acts";
        std::string may_skip = "";
        bool preloadable = true;  // the library is one; else a file that is not
    };
    // A failed assertion still counts as a test that ran and finished, so those cases expect
    // status 0; what makes the step fail is a test that did not finish, did not run, left
    // something behind or reached beyond its children.
    const std::vector<Case> cases = {
        {"a call beyond its children", "signal-own-group",
         "probe.Probe.Acts: kill(0, 0) refused (1 times)\n"
         "process-faults: probe.Probe.Acts: waitpid(-1, ..., 1) (1 times)\n"},
        {"a wait for its own group", "wait-for-own-group", "probe.Probe.Acts: waitpid(-"},
        {"an abort", "abort", "probe.Probe.Acts did not finish: it died of signal 6 (SIGABRT)"},
        {"a hang with a child in a session of its own", "hang",
         "probe.Probe.Acts did not finish: it reached its time bound of 1 s", 1, "1"},
        {"a process left running, which started one more", "leave-a-process",
         "probe.Probe.Acts left running after it ended (now killed): PID flock " +
             hold_.path().string() + " true\n"},
        {"a process that ends a moment after the test", "leave-a-process-that-ends-after-it",
         "1 ran and finished (0 with failed assertions", 0},
        {"a folder left in its temporary folder", "leave-a-folder",
         "probe.Probe.Acts left in its temporary folder: probe-left, probe-left/file\n"},
        {"a skip", "skip", "probe.Probe.Acts skipped (the probe skips), which it may not do here"},
        {"a skip listed with its reason", "skip",
         "probe.Probe.Acts skipped (the probe skips), as it may: it is meant to\n"
         "process-faults: 1 tests of 1 programs under failing forks and spawns in ",
         0, "120", "Probe.Acts", "probe.Probe.Acts it is meant to\n"},
        {"a filter that selects no test", "nothing",
         "probe.Probe.Acts: gtest's report shows no test run", 1, "120", "Probe.None"},
        {"a library that cannot be preloaded", "nothing",
         "probe.Probe.Acts: the injector was never active in probe\n", 1, "120", "Probe.Acts", "",
         false},
        {"an assertion failed under the faults", "start-twice",
         "1 ran and finished (1 with failed assertions", 0},
        {"a failure's message with bytes that are not UTF-8", "fail-with-bytes-that-are-not-utf-8",
         "1 ran and finished (1 with failed assertions", 0},
        {"the program's set-up failed", "fail-program-set-up",
         "1 ran and finished (1 with failed assertions", 0},
        {"the suite's set-up failed", "fail-suite-set-up",
         "1 ran and finished (1 with failed assertions", 0},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        make({{"probe.Probe.Acts", "probe", each.filter}}, each.may_skip, each.preloadable);
        const auto said = run({{"PROCESS_FAULTS_PROBE_ACTION", each.action},
                               {"PROCESS_FAULTS_PROBE_PIDS", (folder_ / "pids").string()},
                               {"PROCESS_FAULTS_PROBE_HOLD", hold_.path().string()},
                               {"PROCESS_FAULTS_SECONDS", each.seconds}});
        const std::string action = each.action;
        // Only these two actions start waits, so a missing file elsewhere is right, and a missing
        // one here would leave the loop below with nothing to check.
        EXPECT_EQ(std::filesystem::exists(folder_ / "pids"),
                  action == "hang" || action == "leave-a-process");
        // Each wait the probe started, and the one that it started, is killed and named.
        std::vector<std::string> expected;
        // Without the file the text is empty and the loop does not run. With pids 812 and 815 in
        // it, a `said` that holds PID gives two expected lines, one naming 812 and one 815.
        std::istringstream started(read_file(folder_ / "pids"));
        for (std::string pid; started >> pid;) {
            EXPECT_FALSE(wait_runs(pid, hold_.path()))
                << "the probe's wait " << pid << " still runs";
            // The replacement is made in a copy, so the next pid finds PID in each.said again.
            if (const auto at = each.said.find("PID"); at != std::string::npos) {
                expected.push_back(std::string(each.said).replace(at, 3, pid));
            }
        }
        if (each.said.find("PID") == std::string::npos) {
            expected.push_back(each.said);
        } else {
            // The wait and the one it started: fewer would mean that a process went unchecked.
            EXPECT_EQ(expected.size(), 2U) << read_file(folder_ / "pids");
        }
        EXPECT_EQ(said.status, each.status) << said.text;
        for (const auto& line : expected) {
            EXPECT_NE(said.text.find(line), std::string::npos) << line << "\n" << said.text;
        }
    }
}

// Two programs of four tests each: three hold one resource lock, two run serially.
TEST_F(ProcessFaultsStep, RunsEveryTestOfEachProgramSerialOnesAloneAndLockedOnesInTurn) {
    // Both sets hold keys of the form program.number, and they do not overlap: a test is serial,
    // locked or free.
    const std::set<std::string> serial = {"probe.2", "again.1"};
    const std::set<std::string> locked = {"probe.0", "probe.1", "again.0"};
    std::vector<Listed> tests;
    std::vector<std::string> keys;  // as the probe writes down each test that ran
    for (const char* program : {"probe", "again"}) {
        for (const char* each : {"0", "1", "2", "3"}) {
            // For "probe" and "2" the key is probe.2, the CTest name probe.Each/Timed.Runs/2 and
            // the filter Each/Timed.Runs/2. The key is a copy, as a later emplace_back may move
            // the strings.
            const auto key = keys.emplace_back(std::string(program) + "." + each);
            tests.push_back({std::string(program) + ".Each/Timed.Runs/" + each, program,
                             std::string("Each/Timed.Runs/") + each,
                             serial.contains(key)   ? "RUN_SERIAL \"TRUE\""
                             : locked.contains(key) ? "RESOURCE_LOCK \"disk\""
                                                    : ""});
        }
    }
    make(tests);
    // Eight jobs for eight tests, so that tests are kept apart by their properties and not by a
    // lack of jobs.
    const auto said = run({{"PROCESS_FAULTS_PROBE_TIMES", (folder_ / "times").string()},
                           {"PROCESS_FAULTS_JOBS", "8"}});
    EXPECT_EQ(said.status, 0) << said.text;

    // Keeps a list for each key, so that a test run twice shows as two entries instead of
    // overwriting its first times.
    std::map<std::string, std::vector<std::pair<long long, long long>>> ran;
    std::istringstream times(read_file(folder_ / "times"));
    std::string key;
    for (long long start = 0, end = 0; times >> key >> start >> end;) {
        ran[key].emplace_back(start, end);
    }
    // A key that never ran gets an empty list from operator[] and fails here; the ASSERT has to
    // stop the test, as the comparisons below read element 0 of each list.
    for (const auto& each : keys) {
        ASSERT_EQ(ran[each].size(), 1U) << each << " did not run once\n" << said.text;
    }
    for (const auto& one : keys) {
        for (const auto& other : keys) {
            // Asks only whether `one` is serial: the loops visit both orders of a pair, so a
            // serial `other` is covered when the two are swapped.
            const bool apart =
                serial.contains(one) || (locked.contains(one) && locked.contains(other));
            if (one != other && apart) {
                // Two spans overlap when each starts before the other ends. 10 to 20 and 15 to 30
                // do, as 10 < 30 and 15 < 20; 10 to 20 and 20 to 30 do not, as 20 < 20 is false,
                // so a test may start at the very moment another ends.
                EXPECT_FALSE(ran[one][0].first < ran[other][0].second &&
                             ran[other][0].first < ran[one][0].second)
                    << one << " ran beside " << other;
            }
        }
    }
}

}  // namespace
