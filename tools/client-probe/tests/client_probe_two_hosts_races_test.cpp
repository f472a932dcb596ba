// Two-host tests that run side by side share /etc/netns and find the same stale namespaces:
// neither may fail for what the other did.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "e2e/host_pair.hpp"
#include "spawn/child.hpp"

namespace client_probe::testing {
namespace {

using namespace std::chrono_literals;
using e2e::HostPair;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::optional<std::string> real_ip() {
    for (const char* ip : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (::access(ip, X_OK) == 0) {
            return ip;
        }
    }
    return std::nullopt;
}

// Another run found the stale namespace too and removed it first: for this one, ip finds
// nothing to remove. A namespace that the test process of this pid left is stale.
TEST(ClientProbeTwoHostsRaces, AStaleNamespaceThatAnotherRunRemovedFirstIsRemoved) {
    if (auto why = HostPair::unavailable()) {
        GTEST_SKIP() << *why;
    }
    const auto ip = real_ip();
    ASSERT_TRUE(ip);
    const std::string stale = HostPair::names_of(::getpid())[0];
    auto added = spawn::Child::start({.argv = {*ip, "netns", "add", stale}});
    ASSERT_TRUE(added) << added.error().message;
    ASSERT_EQ(added->wait_for(20s), 0) << "ip netns add " << stale;

    // An ip that removes a namespace twice, the first time in the other run's place.
    e2e::TempFolder folder;
    std::ofstream(folder.path() / "ip") << "#!/bin/sh\nif [ \"$1 $2\" = \"netns delete\" ]; then "
                                        << *ip << " \"$@\"; fi\nexec " << *ip << " \"$@\"\n";
    std::filesystem::permissions(folder.path() / "ip", std::filesystem::perms::owner_all);
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (folder.path().string() + ":" + path).c_str(), 1);
    {
        auto made = HostPair::make();
        ::setenv("PATH", path.c_str(), 1);
        const auto* why = std::get_if<std::string>(&made);
        EXPECT_EQ(why, nullptr) << *why;
    }
    for (const auto& name : HostPair::names_of(::getpid())) {
        EXPECT_FALSE(std::filesystem::exists("/run/netns/" + name)) << name << " was left";
    }
}

// The lock that the two-host tests take on /etc while they change /etc/netns: what is seen
// under it is no test's half-done change.
class EtcLock {
  public:
    EtcLock() : fd_(::open("/etc", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        EXPECT_TRUE(fd_ >= 0 && ::flock(fd_, LOCK_EX) == 0) << "cannot lock /etc";
    }
    ~EtcLock() { ::close(fd_); }
    EtcLock(const EtcLock&) = delete;
    EtcLock& operator=(const EtcLock&) = delete;

  private:
    int fd_;
};

// The machine's own /etc/netns, which no test made.
bool machines_own_netns_folder() {
    const EtcLock lock;
    return std::filesystem::exists("/etc/netns") && !std::filesystem::exists(HostPair::MADE_MARK);
}

// What is left in /etc/netns once the runs `pids` ended: none of their folders, and never a
// folder that the tests made and none uses any more (empty, or holding their mark alone), unless
// it is the machine's own. Other tests may use it meanwhile.
std::optional<std::string> left_in_netns_folder(const std::vector<pid_t>& pids, bool machines_own) {
    const EtcLock lock;
    std::error_code error;
    if (!std::filesystem::exists("/etc/netns", error)) {
        return std::nullopt;
    }
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator("/etc/netns", error)) {
        entries.push_back(entry.path().filename().string());
    }
    for (const pid_t pid : pids) {
        for (const auto& name : HostPair::names_of(pid)) {
            if (std::find(entries.begin(), entries.end(), name) != entries.end()) {
                return "/etc/netns/" + name;
            }
        }
    }
    const std::string mark = std::filesystem::path(HostPair::MADE_MARK).filename();
    if (!machines_own && (entries.empty() || entries == std::vector<std::string>{mark})) {
        return "/etc/netns, which no test uses";
    }
    return std::nullopt;
}

// Each makes /etc/netns when it is not there; the last to end removes it, when a test made it.
TEST(ClientProbeTwoHostsRaces, TwoHostsFileTestsStartedTogetherPassAndLeaveNoHostsFolder) {
    if (auto why = HostPair::unavailable()) {
        GTEST_SKIP() << *why;
    }
    const bool machines_own = machines_own_netns_folder();
    e2e::TempFolder folder;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<spawn::Child> runs;
        std::vector<pid_t> pids;
        for (int i = 0; i < 2; ++i) {
            const auto output = folder.path() / ("run" + std::to_string(i) + ".txt");
            auto run = spawn::Child::start(
                {.argv = {"/proc/self/exe",
                          "--gtest_filter=ClientProbeTwoHosts."
                          "APublicNameWithoutTheSocketsFamilyEndsStartUp"},
                 .opened_files = {{STDOUT_FILENO, output, O_WRONLY | O_CREAT | O_TRUNC},
                                  {STDERR_FILENO, output, O_WRONLY | O_APPEND}}});
            ASSERT_TRUE(run) << run.error().message;
            pids.push_back(run->pid());
            runs.push_back(std::move(run).value());
        }
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(runs[i].wait_for(120s), 0)
                << read_file(folder.path() / ("run" + std::to_string(i) + ".txt"));
        }
        EXPECT_EQ(left_in_netns_folder(pids, machines_own), std::nullopt);
        if (machines_own) {
            EXPECT_TRUE(std::filesystem::exists("/etc/netns")) << "the machine's own was removed";
        }
    }
}

}  // namespace
}  // namespace client_probe::testing
