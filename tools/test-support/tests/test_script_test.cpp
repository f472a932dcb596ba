// scripts/test itself, in a copy of its own where the builds and the other steps do nothing:
// its PulseAudio daemon and X server end with it however it ends, and a skip anywhere is seen.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "own_pid_namespace.hpp"
#include "platform/realtime.hpp"
#include "read_file.hpp"
#include "spawn/child.hpp"
#include "spawn/pinned.hpp"
#include "without_x_socket_folder.hpp"

namespace {

using namespace std::chrono_literals;

void write_program(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path) << text;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// The children of `parent` under the command name `name`, held so that none is mistaken later.
std::vector<spawn::Pinned> children_named(pid_t parent, const std::string& name) {
    std::vector<spawn::Pinned> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string digits = entry.path().filename();
        if (digits.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        if (auto process = spawn::Pinned::open(std::stoi(digits), name, parent)) {
            found.push_back(std::move(process).value());
        }
    }
    return found;
}

// The real script in a checkout of stand-ins. ctest lists the tests of CTEST_LISTING (else none),
// and ctest and the ThreadSanitizer programs write the reports that CTEST_REPORT and
// GTEST_REPORT name (else reports of tests that all ran); with CALLS set, cmake, ctest and
// scripts/process-faults write there how they were called (ctest with its build folder's name);
// with FAIL_IN set to a build folder's name, ctest fails there with status 8; with LEAVE set to
// "FOLDER:PATH", ctest in the build folder of that name, or scripts/process-faults for
// "process-faults", makes the folder PATH in its TMPDIR; with
// SERVICES_UP set, the first ctest run writes the services' folder and the tests' temporary
// folder there, then waits for the
// end of its input and fails; with REUSE_XVFB_PID set (in a pid namespace of the test's own),
// it ends the X server, starts a decoy under its pid once it is reaped, writes both pids there
// and fails.
class TestScript : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(root_ / "scripts");
        std::filesystem::create_directories(root_ / "build/test");
        std::filesystem::create_directories(root_ / "build/release-check");
        std::filesystem::create_directories(root_ / "build/tsan/tests");
        std::filesystem::create_directories(folder_ / "bin");
        std::filesystem::create_directories(root_ / "platform/include/platform");
        for (const char* copied : {"scripts/test", "scripts/may-skip", "scripts/skips.py",
                                   "platform/include/platform/realtime.hpp"}) {
            std::filesystem::copy_file(std::string(PROJECT_SOURCE_DIR) + "/" + copied,
                                       root_ / copied);
        }
        write_program(root_ / "scripts/setup", "#!/bin/sh\n");
        write_program(folder_ / "bin/cmake",
                      "#!/bin/sh\n[ -z \"$CALLS\" ] || echo \"cmake $*\" >>\"$CALLS\"\n");
        write_program(
            root_ / "scripts/process-faults",
            "#!/bin/sh\n"
            "[ -z \"$CALLS\" ] || echo \"process-faults $PROCESS_FAULTS_FILTER\" "
            ">>\"$CALLS\"\n"
            "[ \"${LEAVE%%:*}\" != process-faults ] || mkdir -p \"$TMPDIR/${LEAVE#*:}\"\n");
        write_program(folder_ / "bin/ctest",
                      "#!/bin/sh\n"
                      "if [ \"$1\" = --show-only=json-v1 ]; then\n"
                      "  cat \"${CTEST_LISTING:-/dev/null}\"; [ -n \"$CTEST_LISTING\" ] || "
                      "echo '{\"tests\": []}'; exit\n"
                      "fi\n"
                      "[ -z \"$CALLS\" ] || echo \"ctest ${PWD##*/} $*\" >>\"$CALLS\"\n"
                      "[ \"${LEAVE%%:*}\" != \"${PWD##*/}\" ] || mkdir -p \"$TMPDIR/${LEAVE#*:}\"\n"
                      "[ \"$FAIL_IN\" != \"${PWD##*/}\" ] || exit 8\n"
                      "while [ $# -gt 0 ]; do [ \"$1\" = --output-junit ] && report=$2; shift; "
                      "done\n"
                      "cp \"${CTEST_REPORT:-/dev/null}\" \"$report\"\n"
                      "[ -s \"$report\" ] || echo '<testsuite/>' >\"$report\"\n"
                      "if [ -n \"$REUSE_XVFB_PID\" ]; then\n"
                      "  for entry in /proc/[0-9]*; do\n"
                      "    [ \"$(cat \"$entry/comm\" 2>/dev/null)\" = Xvfb ] && "
                      "xvfb=${entry#/proc/}\n"
                      "  done\n"
                      "  kill \"$xvfb\"\n"
                      "  python3 -c \"import contextlib, os, select, sys\n"
                      "with contextlib.suppress(ProcessLookupError):  # already gone\n"
                      "    select.select([os.pidfd_open(int(sys.argv[1]))], [], [])\" "
                      "\"$xvfb\"\n"
                      "  echo $((xvfb - 1)) >/proc/sys/kernel/ns_last_pid\n"
                      "  sleep infinity &\n"
                      "  echo \"$xvfb $!\" >\"$REUSE_XVFB_PID\"\n"
                      "  exit 1\n"
                      "fi\n"
                      "[ -n \"$SERVICES_UP\" ] || exit 0\n"
                      "echo \"$(dirname \"$PULSE_RUNTIME_PATH\")\" \"$TMPDIR\" "
                      ">\"$SERVICES_UP.new\"\n"
                      "mv \"$SERVICES_UP.new\" \"$SERVICES_UP\"\n"
                      "read -r _\n"
                      "exit 1\n");
        for (const char* name : {"audio_ring_tests", "platform_tests"}) {
            write_program(root_ / "build/tsan/tests" / name,
                          "#!/bin/sh\n"
                          "for word; do case $word in --gtest_output=xml:*) "
                          "report=${word#--gtest_output=xml:};; esac; done\n"
                          "[ -n \"$report\" ] || exit 0\n"
                          "cp \"${GTEST_REPORT:-/dev/null}\" \"$report\"\n"
                          "[ -s \"$report\" ] || echo '<testsuites/>' >\"$report\"\n");
        }
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    // The command as a user who is not root: root runs it as nobody, who may read the checkout.
    std::vector<std::string> as_a_user(std::vector<std::string> command) const {
        if (::geteuid() != 0) {
            return command;
        }
        using std::filesystem::perms;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_)) {
            std::filesystem::permissions(entry.path(), perms::others_read | perms::others_exec,
                                         std::filesystem::perm_options::add);
        }
        std::filesystem::permissions(folder_, perms::others_read | perms::others_exec,
                                     std::filesystem::perm_options::add);
        // With a user's PATH: root's may lead through folders that only root may read.
        command.insert(command.begin(),
                       {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "env",
                        "PATH=" + (folder_ / "bin").string() + ":/usr/local/bin:/usr/bin:/bin"});
        return command;
    }

    spawn::Options script(std::map<std::string, std::optional<std::string>> environment) const {
        const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
        environment["PATH"] = (folder_ / "bin").string() + ":" + path;
        return {.argv = {"bash", (root_ / "scripts/test").string()},
                .environment = environment,
                .opened_files = {{STDOUT_FILENO, folder_ / "out", O_WRONLY | O_CREAT | O_TRUNC},
                                 {STDERR_FILENO, folder_ / "out", O_WRONLY | O_APPEND}}};
    }

    const std::filesystem::path folder_ =
        std::filesystem::temp_directory_path() / ("test-script-" + std::to_string(::getpid()));
    const std::filesystem::path root_ = folder_ / "root";
};

TEST_F(TestScript, ItsServicesEndWithItWhenItEndsAndWhenItIsKilled) {
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed" : "ended");
        std::filesystem::remove(folder_ / "up");
        int input[2];
        ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
        auto options = script({{"SERVICES_UP", (folder_ / "up").string()}});
        options.copied_fds = {{STDIN_FILENO, input[0]}};
        auto run = spawn::Child::start(options);
        ::close(input[0]);
        ASSERT_TRUE(run) << run.error().message;
        for (int i = 0; i < 300 && !std::filesystem::exists(folder_ / "up") && run->running();
             ++i) {
            std::this_thread::sleep_for(100ms);
        }
        ASSERT_TRUE(std::filesystem::exists(folder_ / "up")) << read_file(folder_ / "out");

        std::map<std::string, std::vector<spawn::Pinned>> services;
        for (const char* name : {"pulseaudio", "Xvfb"}) {
            services[name] = children_named(run->pid(), name);
            EXPECT_EQ(services[name].size(), 1U) << name << " is not one child of the script";
        }
        if (killed) {
            ASSERT_TRUE(run->signal(SIGKILL));
        }
        ::close(input[1]);
        EXPECT_EQ(run->wait_for(20s), killed ? 128 + SIGKILL : 1);
        for (auto& [name, processes] : services) {
            for (auto& process : processes) {
                for (int i = 0; i < 100 && process.running(); ++i) {
                    std::this_thread::sleep_for(50ms);
                }
                EXPECT_FALSE(process.running()) << name << " outlived the script";
                static_cast<void>(process.signal(SIGKILL));
            }
        }
        // The services' folder and the tests' temporary folder, which only the script's trap
        // removes.
        std::ifstream up(folder_ / "up");
        for (std::string made; killed && up >> made;) {
            if (made.starts_with(std::filesystem::temp_directory_path().string())) {
                std::filesystem::remove_all(made);
            }
        }
    }
}

TEST_F(TestScript, LeavesAProcessThatTookThePidOfAServiceThatEndedAlone) {
    const auto pids = folder_ / "pids";
    auto options = script({{"REUSE_XVFB_PID", pids.string()}});
    // Whatever is left in the namespace ends with its first process.
    options.argv = in_own_pid_namespace(
        {"sh", "-c",
         "bash \"$1\"\n"
         "read -r xvfb decoy <\"$2\"\n"
         "[ \"$xvfb\" = \"$decoy\" ] || { echo \"no decoy took the pid\"; exit 2; }\n"
         "if [ -e \"/proc/$decoy\" ]; then echo untouched; else echo signalled; fi "
         ">\"$2.said\"\n",
         "sh", (root_ / "scripts/test").string(), pids.string()});
    auto run = spawn::Child::start(options);
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->wait_for(60s), 0) << read_file(folder_ / "out");
    EXPECT_EQ(read_file(folder_ / "pids.said"), "untouched\n") << read_file(folder_ / "out");
}

TEST_F(TestScript, ASkipOrADisabledTestFailsTheRunWhereverItIs) {
    const auto ctest_report = folder_ / "ctest.xml";
    std::ofstream(ctest_report)
        << "<testsuite><testcase name=\"audio_tests.Suite.Runs\" status=\"run\"/>\n"
           "<testcase name=\"audio_tests.Suite.DISABLED_Never\" status=\"disabled\">"
           "<system-out>Disabled</system-out></testcase></testsuite>\n";
    const auto gtest_skip = folder_ / "skip.xml";
    std::ofstream(gtest_skip)
        << "<testsuites><testsuite name=\"Ring\"><testcase name=\"Skips\" status=\"run\" "
           "result=\"skipped\" classname=\"Ring\"><skipped message=\"ring_test.cpp:2&#x0A;no "
           "second core\"/></testcase></testsuite></testsuites>\n";
    const auto ctest_not_utf8 = folder_ / "not-utf-8.xml";
    std::ofstream(ctest_not_utf8)
        << "<testsuite><testcase name=\"audio_tests.Suite.Odd\" status=\"notrun\">"
           "<system-out>said \xff\xfe\x01\nodd_test.cpp:3: Skipped\nodd \xff bytes"
           "</system-out></testcase></testsuite>\n";
    const auto gtest_disabled = folder_ / "disabled.xml";
    std::ofstream(gtest_disabled)
        << "<testsuites><testsuite name=\"Ring\"><testcase name=\"DISABLED_Off\" "
           "status=\"notrun\" result=\"suppressed\" classname=\"Ring\"/></testsuite>"
           "</testsuites>\n";
    struct Case {
        const char* what;
        std::map<std::string, std::optional<std::string>> reports;
        int status;
        std::string said;
        std::string may_skip = "";  // scripts/may-skip's lines
    };
    const std::vector<Case> cases = {
        {"nothing skipped", {}, 0, ""},
        {"a disabled test in CTest's run",
         {{"CTEST_REPORT", ctest_report.string()}},
         1,
         "these tests skipped, which they may not do here:\n"
         "  audio_tests.Suite.DISABLED_Never: disabled\n"},
        {"a skip in a ThreadSanitizer program",
         {{"GTEST_REPORT", gtest_skip.string()}},
         1,
         "  audio_ring_tests.Ring.Skips: no second core\n"},
        {"a skip listed with its reason",
         {{"GTEST_REPORT", gtest_skip.string()}},
         0,
         "test: audio_ring_tests.Ring.Skips skipped (no second core), as it may here: one core "
         "here\n",
         "# a comment\n\naudio_ring_tests.Ring.Skips one core here\n"
         "platform_tests.Ring.Skips one core here\n"},
        {"a skip listed on a last line without a line feed",
         {{"GTEST_REPORT", gtest_skip.string()}},
         0,
         "test: platform_tests.Ring.Skips skipped (no second core), as it may here: one core "
         "here\n",
         "audio_ring_tests.Ring.Skips one core here\nplatform_tests.Ring.Skips one core here"},
        {"a listed skip whose output is not UTF-8",
         {{"CTEST_REPORT", ctest_not_utf8.string()}},
         0,
         "test: audio_tests.Suite.Odd skipped (odd \xef\xbf\xbd bytes), as it may here: odd\n",
         "audio_tests.Suite.Odd odd\n"},
        {"a disabled test in a ThreadSanitizer program",
         {{"GTEST_REPORT", gtest_disabled.string()}},
         1,
         "  audio_ring_tests.Ring.DISABLED_Off: disabled\n"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        std::ofstream(root_ / "scripts/may-skip") << each.may_skip;
        auto run = spawn::Child::start(script(each.reports));
        ASSERT_TRUE(run) << run.error().message;
        EXPECT_EQ(run->wait_for(60s), each.status) << read_file(folder_ / "out");
        EXPECT_NE(read_file(folder_ / "out").find(each.said), std::string::npos)
            << read_file(folder_ / "out");
    }
}

// As a user who is not root where users may make no user namespace (unshare fails), the tests on
// a network of their own are named, before the tests and at the end, with what they need, and
// run neither under ctest nor under scripts/process-faults; the run passes. Root runs it as
// nobody.
TEST_F(TestScript, AUserIsToldOfEachTestThatCannotRunHereWhichThenDoesNotRun) {
    write_program(folder_ / "bin/unshare", "#!/bin/sh\nexit 1\n");
    const auto listing = folder_ / "listing.json";
    std::ofstream(listing)
        << R"({"tests": [{"name": "audio_tests.Suite.Runs", "command": ["/b/tests/audio_tests"]},)"
           R"( {"name": "desktop_own_network_tests.RunScript.Starts", "command":)"
           R"( ["/s/cmake/own-network", "/b/tests/desktop_own_network_tests"]}]})";
    const auto calls = folder_ / "calls";
    std::ofstream{calls};
    auto options = script({{"CTEST_LISTING", listing.string()}, {"CALLS", calls.string()}});
    options.argv = as_a_user(options.argv);
    if (::geteuid() == 0) {
        std::filesystem::permissions(calls, std::filesystem::perms::all);
        // The user's X server needs the machine's socket folder, which root makes as its own X
        // servers do (scripts/test's, before the tests).
        if (std::filesystem::create_directory("/tmp/.X11-unix")) {
            std::filesystem::permissions(
                "/tmp/.X11-unix", std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
        }
    }
    auto run = spawn::Child::start(options);
    ASSERT_TRUE(run) << run.error().message;
    const auto said = [&] { return read_file(folder_ / "out"); };
    EXPECT_EQ(run->wait_for(60s), 0) << said();

    const std::string named =
        "these tests cannot run on this machine, and do not run:\n"
        "  desktop_own_network_tests.RunScript.Starts: needs a user namespace with a network of "
        "its own (cmake/own-network): run as root, or let users make user namespaces";
    const auto first = said().find(named);
    ASSERT_NE(first, std::string::npos) << said();
    EXPECT_NE(said().find(named, first + 1), std::string::npos) << "not named at the end\n"
                                                                << said();
    EXPECT_EQ(said().find("audio_tests.Suite.Runs"), std::string::npos) << said();
    const std::string excluded = " -E ^(desktop_own_network_tests\\.RunScript\\.Starts)$ ";
    std::istringstream lines(read_file(calls));
    std::vector<std::string> ctest_calls;
    std::string faults_call;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("ctest ")) {
            ctest_calls.push_back(line);
            EXPECT_NE(line.find(excluded), std::string::npos) << line;
        } else if (line.starts_with("process-faults ")) {
            faults_call = line;
        }
    }
    // The PulseAudio tests and the others, in the sanitizer build and in the Release build.
    ASSERT_EQ(ctest_calls.size(), 4U) << read_file(calls);
    EXPECT_TRUE(ctest_calls[0].starts_with("ctest test ")) << ctest_calls[0];
    EXPECT_TRUE(ctest_calls[2].starts_with("ctest release-check ")) << ctest_calls[2];
    // Alike after each run's own report.
    EXPECT_EQ(ctest_calls[0].substr(ctest_calls[0].find(" -E ")),
              ctest_calls[2].substr(ctest_calls[2].find(" -E ")));
    EXPECT_EQ(faults_call, "process-faults *-desktop_own_network_tests.RunScript.Starts");
}

// A test that fails only in the Release build fails the run, as one that fails in the sanitizer
// build does; so does anything a test leaves in its temporary folder, which is named.
TEST_F(TestScript, FailsForAFailureInEitherBuildAndForWhatATestLeavesInItsTemporaryFolder) {
    struct Case {
        const char* what;
        std::map<std::string, std::optional<std::string>> environment;
        int status;
        std::string said;
    };
    const std::vector<Case> cases = {
        {"a failure in the Release build only", {{"FAIL_IN", "release-check"}}, 8, ""},
        {"a folder left in the sanitizer build",
         {{"LEAVE", "test:relay-e2e-Ab12Cd/record"}},
         1,
         "test: the tests in build/test left these in their temporary folder ("},
        {"a folder left in the Release build",
         {{"LEAVE", "release-check:desktop-update-server-7-1"}},
         1,
         "test: the tests in build/release-check left these in their temporary folder ("},
        {"a folder left under the faults",
         {{"LEAVE", "process-faults:relay-e2e-Ab12Cd"}},
         1,
         "test: scripts/process-faults left these in their temporary folder ("},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        auto run = spawn::Child::start(script(each.environment));
        ASSERT_TRUE(run) << run.error().message;
        EXPECT_EQ(run->wait_for(60s), each.status) << read_file(folder_ / "out");
        const std::string said = read_file(folder_ / "out");
        EXPECT_NE(said.find(each.said), std::string::npos) << said;
        if (const auto left = each.environment.find("LEAVE"); left != each.environment.end()) {
            const std::string path = left->second->substr(left->second->find(':') + 1);
            const std::string first = path.substr(0, path.find('/'));
            EXPECT_NE(said.find("):\n  " + first + "\n"), std::string::npos) << said;
            if (first != path) {
                EXPECT_NE(said.find("\n  " + path + "\n"), std::string::npos) << said;
            }
        }
    }
}

// As a user who is not root on a machine without /tmp/.X11-unix, the run stops before it builds
// anything, naming the folder: the first X server such a user starts would make it that user's.
TEST_F(TestScript, AUserWithoutTheXSocketFolderIsToldBeforeTheBuild) {
    if (::geteuid() != 0) {
        auto probe =
            spawn::Child::start({.argv = {"unshare", "--user", "--map-root-user", "true"}});
        if (!probe || probe->wait_for(60s) != 0) {
            GTEST_SKIP() << "needs user namespaces, which this user may not make";
        }
    }
    const auto calls = folder_ / "calls";
    std::ofstream{calls};
    auto options = script({{"CALLS", calls.string()}});
    options.argv = as_a_user_without_x_socket_folder(folder_, options.argv);
    auto run = spawn::Child::start(options);
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->wait_for(60s), 1) << read_file(folder_ / "out");
    EXPECT_EQ(read_file(folder_ / "out"),
              "test: /tmp/.X11-unix is missing, which the X servers of the tests need; root makes "
              "it: mkdir -m 1777 /tmp/.X11-unix\n");
    EXPECT_EQ(read_file(calls), "");
}

// What scripts/skips.py names as not runnable here: nothing as root, who runs every test; as a
// user, the real-time tests unless the user may take the highest priority that their threads
// take. A thread already at a real-time priority may take it again without any limit, so a
// user's limit is shown by starting the reader at that priority with none.
TEST_F(TestScript, RootRunsEveryTestAndAUserTheRealTimeOnesWhereItMayTakeTheirPriorities) {
    const auto listing = folder_ / "listing.json";
    std::ofstream(listing)
        << R"({"tests": [{"name": "audio_tests.Suite.Runs", "command": ["/b/audio_tests"]},)"
           R"( {"name": "desktop_own_network_tests.RunScript.Starts", "command":)"
           R"( ["/s/cmake/own-network", "/b/tests/desktop_own_network_tests"]},)"
           R"( {"name": "desktop_e2e_tests.FreedInode.NotNowKeepsTheUsersCopyOfTheArchive"},)"
           R"( {"name": "desktop_tests.RefusedDownloadFolderTest.)"
           R"(AnotherUsersDownloadFolderIsRefusedBeforeAnyCleanUp"},)"
           R"( {"name": "audio_tests.ProAudio.APlaybackWorkerRunsWhileACaptureWorkerComputes"},)"
           R"( {"name": "platform_pulse_tests.PulseHost.StreamCallbacksRunAboveTheAudioWorkers"}]})";
    const int highest =
        std::max({platform::kDeviceStreamPriority, platform::kPlaybackWorkerPriority,
                  platform::kCaptureWorkerPriority});
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_RTPRIO, &limit), 0);
    const std::vector<std::string> reader = {"python3", (root_ / "scripts/skips.py").string(),
                                             "unrunnable", (root_ / "build/test").string()};
    struct Case {
        const char* what;
        bool root;
        int priority;  // the reader's real-time priority, 0 for none
        bool realtime_named;
    };
    const std::vector<Case> cases = {
        {"root", true, 0, false},
        {"a user without real-time scheduling", false, 0, true},
        {"a user who may take all but the highest priority", false, highest - 1, true},
        {"a user who may take the highest priority", false, highest, false},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        // Root starts the reader as any user at any priority; a user, as itself within its limit.
        if (::geteuid() != 0 &&
            (each.root || limit.rlim_cur < static_cast<rlim_t>(each.priority))) {
            continue;
        }
        std::vector<std::string> argv = reader;
        if (!each.root) {
            argv = as_a_user(argv);
            argv.insert(argv.begin(), {"prlimit", "--rtprio=0:0"});
        }
        if (each.priority > 0) {
            argv.insert(argv.begin(), {"chrt", "--fifo", std::to_string(each.priority)});
        }
        auto options = script({{"CTEST_LISTING", listing.string()}});
        options.argv = argv;
        auto run = spawn::Child::start(options);
        ASSERT_TRUE(run) << run.error().message;
        EXPECT_EQ(run->wait_for(60s), 0) << read_file(folder_ / "out");
        const std::string said = read_file(folder_ / "out");
        if (each.root) {
            EXPECT_EQ(said, "");
        }
        for (const char* test :
             {"audio_tests.ProAudio.APlaybackWorkerRunsWhileACaptureWorkerComputes\t",
              "platform_pulse_tests.PulseHost.StreamCallbacksRunAboveTheAudioWorkers\t"}) {
            EXPECT_EQ(said.find(std::string(test) + "real-time scheduling") != std::string::npos,
                      each.realtime_named)
                << test << "\n"
                << said;
        }
    }
}

}  // namespace
