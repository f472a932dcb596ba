// A two-host test ended by SIGKILL, as a CI time-out, a second Ctrl+C or the OOM killer ends
// one: what it started inside its namespaces dies with it, and the next run removes the
// namespaces it left and passes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "e2e/host_pair.hpp"
#include "spawn/child.hpp"
#include "spawn/pinned.hpp"

namespace client_probe::testing {
namespace {

using namespace std::chrono_literals;
using e2e::HostPair;
using Clock = std::chrono::steady_clock;

const char* const TWO_HOST_TEST = "--gtest_filter=ClientProbeTwoHosts.OpenModeChatAndVideoBothWays";

// The processes in the network namespace `name`, each held so that it can be watched.
std::vector<spawn::Pinned> processes_in(const std::string& name) {
    std::vector<spawn::Pinned> found;
    struct stat namespace_file {};
    if (::stat(("/run/netns/" + name).c_str(), &namespace_file) != 0) {
        return found;
    }
    const std::string inside = "net:[" + std::to_string(namespace_file.st_ino) + "]";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        auto process = spawn::Pinned::open(std::stoi(pid));
        if (process && process->link("ns/net") == inside) {
            found.push_back(std::move(process).value());
        }
    }
    return found;
}

bool any_named(const std::vector<spawn::Pinned>& processes, const std::string& name) {
    for (const auto& each : processes) {
        if (const auto stat = each.stat(); stat && stat->name == name) {
            return true;
        }
    }
    return false;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Its temporary folder is `folder`'s: a run that is killed leaves its own folders there, which
// go with this test's.
spawn::Options two_host_run(const e2e::TempFolder& folder, const std::string& output) {
    const auto temporary = folder.path() / "tmp";
    std::filesystem::create_directories(temporary);
    return {.argv = {"/proc/self/exe", TWO_HOST_TEST},
            .environment = {{"TMPDIR", temporary.string()}},
            .opened_files = {{STDOUT_FILENO, folder.path() / output, O_WRONLY | O_CREAT | O_TRUNC},
                             {STDERR_FILENO, folder.path() / output, O_WRONLY | O_APPEND}}};
}

TEST(ClientProbeTwoHostsKilled, LeavesNoProcessAndTheNextRunPasses) {
    if (auto why = HostPair::unavailable()) {
        GTEST_SKIP() << *why;
    }
    e2e::TempFolder folder;
    auto killed = spawn::Child::start(two_host_run(folder, "killed.txt"));
    ASSERT_TRUE(killed) << killed.error().message;
    const pid_t killed_pid = killed->pid();
    const auto names = HostPair::names_of(killed_pid);

    // Killed once its relay and a probe on the other host run.
    std::vector<spawn::Pinned> started;
    const auto deadline = Clock::now() + 60s;
    while (true) {
        auto host = processes_in(names[0]);
        auto other = processes_in(names[1]);
        if (any_named(host, "dovrel") && any_named(other, "client-probe")) {
            for (auto* each : {&host, &other}) {
                for (auto& process : *each) {
                    started.push_back(std::move(process));
                }
            }
            break;
        }
        ASSERT_TRUE(killed->running()) << read_file(folder.path() / "killed.txt");
        ASSERT_LT(Clock::now(), deadline) << "no relay and probe came up in the namespaces";
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(killed->signal(SIGKILL));
    ASSERT_EQ(killed->wait_for(20s), 128 + SIGKILL);

    const auto gone_by = Clock::now() + 20s;
    for (const auto& process : started) {
        while (process.running() && Clock::now() < gone_by) {
            std::this_thread::sleep_for(10ms);
        }
        const auto stat = process.stat();
        EXPECT_FALSE(process.running())
            << (stat ? stat->name : "?") << " (" << process.pid() << ") outlived its test";
    }

    auto next = spawn::Child::start(two_host_run(folder, "next.txt"));
    ASSERT_TRUE(next) << next.error().message;
    const pid_t next_pid = next->pid();
    EXPECT_EQ(next->wait_for(240s), 0) << read_file(folder.path() / "next.txt");
    for (const pid_t pid : {killed_pid, next_pid}) {
        for (const auto& name : HostPair::names_of(pid)) {
            EXPECT_FALSE(std::filesystem::exists("/run/netns/" + name)) << name << " was left";
        }
    }
}

// A test process that had this one's pid before was killed and left its namespace: the name
// is stale, not a reason to skip.
TEST(ClientProbeTwoHostsKilled, ANamespaceLeftUnderItsOwnPidIsRemoved) {
    if (auto why = HostPair::unavailable()) {
        GTEST_SKIP() << *why;
    }
    const std::string stale = HostPair::names_of(::getpid())[0];
    std::optional<int> added;
    for (const char* ip : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (auto child = spawn::Child::start({.argv = {ip, "netns", "add", stale}})) {
            added = child->wait_for(20s);
            break;
        }
    }
    ASSERT_EQ(added, 0) << "ip netns add " << stale;
    auto made = HostPair::make();
    const auto* why = std::get_if<std::string>(&made);
    EXPECT_EQ(why, nullptr) << *why;
}

}  // namespace
}  // namespace client_probe::testing
