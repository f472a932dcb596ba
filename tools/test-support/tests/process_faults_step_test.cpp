// scripts/process-faults on a build of one probe program, reached through a symlink as a build
// folder can be: each way the probe's test ends under the faults, and what the step makes of it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "read_file.hpp"
#include "spawn/child.hpp"

namespace {

using namespace std::chrono_literals;

class ProcessFaultsStep : public ::testing::Test {
  protected:
    void TearDown() override { std::filesystem::remove_all(folder_); }
    const std::filesystem::path folder_ = std::filesystem::temp_directory_path() /
                                          ("process-faults-step-" + std::to_string(::getpid()));
};

TEST_F(ProcessFaultsStep, FailsForEachTestThatWentBeyondItsChildrenNeverFinishedOrWasNeverReached) {
    struct Case {
        const char* what;
        const char* action;
        bool preloadable;  // the library is one; else a file that is not
        const char* seconds;
        int status;
        std::string said;
    };
    const std::vector<Case> cases = {
        {"a call beyond its children", "signal-own-group", true, "20", 1,
         "probe.Probe.Acts: kill(0, 0) refused (1 times)\n"
         "process-faults: probe.Probe.Acts: waitpid(-1, ..., 1) (1 times)\n"},
        {"an abort", "abort", true, "20", 1,
         "probe.Probe.Acts did not finish: it died of signal 6 (SIGABRT)"},
        {"a hang", "hang", true, "1", 1,
         "probe.Probe.Acts did not finish: it reached its time bound of 1 s"},
        {"a library that cannot be preloaded", "nothing", false, "20", 1,
         "probe.Probe.Acts: the injector was never active in probe\n"},
        {"an assertion failed under the faults", "start-twice", true, "20", 0,
         "1 tests of 1 programs ran under failing forks and spawns in"},
    };
    const auto real = folder_ / "real";
    const auto link = folder_ / "link";
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(real / "tests");
        std::filesystem::create_directories(real / "lib");
        std::filesystem::create_directory_symlink(real, link);
        std::filesystem::copy_file(PROCESS_FAULTS_PROBE, real / "tests" / "probe");
        if (each.preloadable) {
            std::filesystem::copy_file(PROCESS_FAULTS_LIBRARY, real / "lib/libprocess_faults.so");
        } else {
            std::ofstream(real / "lib/libprocess_faults.so") << "not a library\n";
        }
        // As gtest_discover_tests writes it.
        std::ofstream(real / "CTestTestfile.cmake")
            << "add_test([=[probe.Probe.Acts]=] \"" << (link / "tests/probe").string()
            << "\" \"--gtest_filter=Probe.Acts\")\n"
            << "set_tests_properties([=[probe.Probe.Acts]=] PROPERTIES WORKING_DIRECTORY \""
            << link.string() << "\")\n";

        auto step = spawn::Child::start(
            {.argv = {std::string(PROJECT_SOURCE_DIR) + "/scripts/process-faults", link.string()},
             .environment = {{"PROCESS_FAULTS_PROBE_ACTION", each.action},
                             {"PROCESS_FAULTS_SECONDS", each.seconds},
                             {"PROCESS_FAULTS_FILTER", std::nullopt},
                             {"PROCESS_FAULTS_KEEP", std::nullopt},
                             {"PROCESS_FAULTS_JOBS", std::nullopt}},
             .opened_files = {{STDOUT_FILENO, folder_ / "out", O_WRONLY | O_CREAT | O_TRUNC},
                              {STDERR_FILENO, folder_ / "err", O_WRONLY | O_CREAT | O_TRUNC}}});
        ASSERT_TRUE(step) << step.error().message;
        const auto status = step->wait_for(60s);
        const std::string said = read_file(folder_ / "out") + read_file(folder_ / "err");
        EXPECT_EQ(status, each.status) << said;
        EXPECT_NE(said.find(each.said), std::string::npos) << said;
    }
}

}  // namespace
