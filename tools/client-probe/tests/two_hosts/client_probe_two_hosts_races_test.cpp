// Two-host tests that run side by side find the same stale namespaces, and each gives its host a
// hosts file of its own: neither may fail for what the other did, nor write into /etc.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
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

// Two runs of a hosts-file test at once, each in a mount namespace of its own where /etc is
// read-only: they pass, and leave no namespace behind.
TEST(ClientProbeTwoHostsRaces, TwoHostsFileTestsStartedTogetherPassWithoutWritingIntoEtc) {
    if (auto why = HostPair::unavailable()) {
        GTEST_SKIP() << *why;
    }
    const auto program = std::filesystem::read_symlink("/proc/self/exe");
    e2e::TempFolder folder;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<spawn::Child> runs;
        std::vector<pid_t> pids;
        for (int i = 0; i < 2; ++i) {
            const auto output = folder.path() / ("run" + std::to_string(i) + ".txt");
            auto run = spawn::Child::start(
                {.argv = {"unshare", "--mount", "sh", "-c",
                          "mount --bind /etc /etc && mount -o remount,bind,ro /etc && "
                          "exec \"$@\"",
                          "sh", program.string(),
                          "--gtest_filter=ClientProbeTwoHosts."
                          "APublicNameWithoutTheSocketsFamilyEndsStartUp"},
                 .opened_files = {{STDOUT_FILENO, output, O_WRONLY | O_CREAT | O_TRUNC},
                                  {STDERR_FILENO, output, O_WRONLY | O_APPEND}}});
            ASSERT_TRUE(run) << run.error().message;
            pids.push_back(run->pid());
            runs.push_back(std::move(run).value());
        }
        for (int i = 0; i < 2; ++i) {
            const auto said = [&] {
                return read_file(folder.path() / ("run" + std::to_string(i) + ".txt"));
            };
            EXPECT_EQ(runs[i].wait_for(120s), 0) << said();
            EXPECT_NE(said().find("[  PASSED  ] 1 test."), std::string::npos) << said();
        }
        // unshare execs the test in place, under the pid it was started with.
        for (const pid_t pid : pids) {
            for (const auto& name : HostPair::names_of(pid)) {
                EXPECT_FALSE(std::filesystem::exists("/run/netns/" + name)) << name << " was left";
            }
        }
    }
}

}  // namespace
}  // namespace client_probe::testing
