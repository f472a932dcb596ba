// The fault injector scripts/process-faults preloads: it fails every second start of a
// process, refuses the kills that reach beyond the caller's own children, and writes down
// those and the waits for any child.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "spawn/child.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;

const char* const PROBE = "PROCESS_FAULTS_TEST_PROBE";

// Run as the probe (below), preloaded: each line it prints says what a call did. Only calls
// that cannot harm: signal 0 tests a kill without sending anything.
[[maybe_unused]] const bool probed = [] {
    if (std::getenv(PROBE) == nullptr) {
        return false;
    }
    for (int i = 0; i < 2; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::_exit(0);
        }
        std::printf("fork %s\n", pid > 0 ? "started" : std::strerror(errno));
        if (pid > 0) {
            ::waitpid(pid, nullptr, 0);
        }
    }
    for (int i = 0; i < 2; ++i) {
        pid_t pid = 0;
        char* argv[] = {const_cast<char*>("true"), nullptr};
        const int error = ::posix_spawnp(&pid, "true", nullptr, nullptr, argv, environ);
        std::printf("posix_spawnp %s\n", error == 0 ? "started" : std::strerror(error));
        if (error == 0) {
            ::waitpid(pid, nullptr, 0);
        }
    }
    for (const pid_t pid : {-1, 0, -::getpgrp(), ::getpid()}) {
        const int done = ::kill(pid, 0);
        std::printf("kill %s\n", done == 0 ? "sent" : std::strerror(errno));
    }
    std::printf("killpg %s\n", ::killpg(0, 0) == 0 ? "sent" : std::strerror(errno));
    ::waitpid(-1, nullptr, WNOHANG);
    ::waitpid(0, nullptr, WNOHANG);
    ::waitpid(-::getpgrp(), nullptr, WNOHANG);
    ::wait4(-::getpgrp(), nullptr, WNOHANG, nullptr);
    std::fflush(stdout);
    std::_Exit(0);
}();

std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

struct Probed {
    std::string out;     // what the probe printed
    std::string calls;   // what the injector wrote down
    std::string active;  // the processes it was active in
    pid_t pid = -1;
};

// Runs this program as the probe, preloaded, with PROCESS_FAULTS_PROGRAM set to `meant`.
Probed run_probe(const std::filesystem::path& folder, const std::string& meant) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    const std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    auto probe = spawn::Child::start(
        {.argv = {self},
         .environment = {{PROBE, "1"},
                         {"LD_PRELOAD", PROCESS_FAULTS_LIBRARY},
                         {"PROCESS_FAULTS_LOG", (folder / "calls").string()},
                         {"PROCESS_FAULTS_ACTIVE", (folder / "active").string()},
                         {"PROCESS_FAULTS_PROGRAM", meant},
                         // A sanitizer wants to be loaded first; the probe does not mind.
                         {"ASAN_OPTIONS", asan + ":verify_asan_link_order=0"}},
         .opened_files = {{STDOUT_FILENO, folder / "out", O_WRONLY | O_CREAT | O_TRUNC}}});
    if (!probe) {
        ADD_FAILURE() << probe.error().message;
        return {};
    }
    Probed probed;
    probed.pid = probe->pid();
    EXPECT_EQ(probe->wait_for(20s), 0) << read_file(folder / "out");
    probed.out = read_file(folder / "out");
    probed.calls = read_file(folder / "calls");
    probed.active = read_file(folder / "active");
    return probed;
}

const char* const FAILED_AND_REFUSED =
    "fork started\nfork Resource temporarily unavailable\n"
    "posix_spawnp started\nposix_spawnp Resource temporarily unavailable\n"
    "kill Operation not permitted\nkill Operation not permitted\n"
    "kill Operation not permitted\nkill sent\nkillpg Operation not permitted\n";

class ProcessFaults : public ::testing::Test {
  protected:
    void TearDown() override { std::filesystem::remove_all(folder_); }
    const std::filesystem::path folder_ =
        std::filesystem::temp_directory_path() / ("process-faults-" + std::to_string(::getpid()));
};

TEST_F(ProcessFaults, FailsEverySecondStartAndRefusesAndRecordsKillsBeyondOwnChildren) {
    std::filesystem::create_directories(folder_);
    const auto probed = run_probe(folder_, std::filesystem::read_symlink("/proc/self/exe"));
    EXPECT_EQ(probed.out, FAILED_AND_REFUSED);
    for (const std::string& call : std::vector<std::string>{
             "kill(-1, 0) refused", "kill(0, 0) refused",
             "kill(" + std::to_string(-::getpgrp()) + ", 0) refused", "killpg(0, 0) refused",
             "waitpid(-1, ..., 1)", "waitpid(0, ..., 1)",
             "waitpid(" + std::to_string(-::getpgrp()) + ", ..., 1)",
             "wait4(" + std::to_string(-::getpgrp()) + ", ..., 1)"}) {
        EXPECT_NE(probed.calls.find("): " + call + "\n"), std::string::npos) << call << " in\n"
                                                                             << probed.calls;
    }
    EXPECT_EQ(probed.calls.find("kill(" + std::to_string(probed.pid)), std::string::npos)
        << probed.calls;
}

// The program is named as the step finds it: a build folder reached through a symlink names
// it by the link, which /proc/self/exe never shows.
TEST_F(ProcessFaults, IsActiveInTheProgramMeantHoweverItIsNamedAndSaysSo) {
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    struct Case {
        const char* what;
        std::filesystem::path meant;
        bool active;
    };
    const std::vector<Case> cases = {
        {"its real path", self, true},
        {"a symlink to it", folder_ / "link", true},
        {"its name in a symlinked folder", folder_ / "folder-link" / self.filename(), true},
        {"another program", "/bin/sh", false},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        std::filesystem::create_symlink(self, folder_ / "link");
        std::filesystem::create_directory_symlink(self.parent_path(), folder_ / "folder-link");
        const auto probed = run_probe(folder_, each.meant.string());
        if (each.active) {
            EXPECT_EQ(probed.out, FAILED_AND_REFUSED);
            EXPECT_EQ(probed.active,
                      each.meant.string() + " (pid " + std::to_string(probed.pid) + "): active\n");
        } else {
            EXPECT_EQ(probed.out,
                      "fork started\nfork started\nposix_spawnp started\nposix_spawnp started\n"
                      "kill sent\nkill sent\nkill sent\nkill sent\nkillpg sent\n");
            EXPECT_EQ(probed.calls, "");
            EXPECT_EQ(probed.active, "");
        }
    }
}

}  // namespace
