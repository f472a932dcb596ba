// The ext4 folder of the freed-inode tests, made by a program of its own: with a developer's
// PATH, which leaves out the system folders; naming the step that fails; and leaving nothing
// when its whole process group is killed, as a bound or a Ctrl+C ends a test: neither the mount
// nor a loop device nor fuse2fs nor the image and its folder.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/relay_e2e.hpp"
#include "ext4_folder.hpp"
#include "update_archives.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool mount_point(const fs::path& folder) {
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        if (point == folder.string()) {
            return true;
        }
    }
    return false;
}

// Whether the file names a path in the folder; a process's file reads as empty once it has ended.
bool names(const fs::path& file, const fs::path& folder) {
    std::string text;
    const int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    char bytes[4096];
    for (ssize_t read = 0; in >= 0 && (read = ::read(in, bytes, sizeof bytes)) > 0;) {
        text.append(bytes, static_cast<std::size_t>(read));
    }
    ::close(in);
    return text.find(folder.string() + "/") != std::string::npos;
}

// What is left of an ext4 folder mounted there: its mount, a loop device on a file in the folder
// it was made in, a process started with a path in that folder (fuse2fs), the folder itself.
std::string left_of(const fs::path& mounted) {
    const fs::path folder = mounted.parent_path();
    std::string left;
    if (mount_point(mounted)) {
        left += " its mount;";
    }
    std::error_code ignored;
    for (const auto& device : fs::directory_iterator("/sys/block", ignored)) {
        if (names(device.path() / "loop" / "backing_file", folder)) {
            left.append(" ").append(device.path().filename().string()).append(";");
        }
    }
    for (const auto& process : fs::directory_iterator("/proc", ignored)) {
        if (names(process.path() / "cmdline", folder)) {
            left.append(" process ").append(process.path().filename().string()).append(";");
        }
    }
    if (fs::exists(folder)) {
        left += " the folder;";
    }
    return left;
}

// A stock Debian user's.
const std::string USER_PATH = "/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games";

// The holder in a process group of its own, as CTest or scripts/run-reaped starts a test, with
// this PATH, and its standard error to that file.
struct Holder {
    pid_t pid = -1;
    int output = -1;

    Holder(const std::string& path_variable, const fs::path& errors) {
        std::vector<std::string> environment = {"PATH=" + path_variable};
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (std::string_view(*entry).substr(0, 5) != "PATH=") {
                environment.emplace_back(*entry);
            }
        }
        std::vector<char*> variables;
        for (std::string& variable : environment) {
            variables.push_back(variable.data());
        }
        variables.push_back(nullptr);
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
        ::posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(),
                                           O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawnattr_t attributes;
        ::posix_spawnattr_init(&attributes);
        ::posix_spawnattr_setpgroup(&attributes, 0);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGTERM);
        ::posix_spawnattr_setsigdefault(&attributes, &defaults);
        ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
        const std::string program = e2e::binary("ext4-folder-holder");
        char* arguments[] = {const_cast<char*>(program.c_str()), nullptr};
        if (::posix_spawn(&pid, program.c_str(), &actions, &attributes, arguments,
                          variables.data()) != 0) {
            pid = -1;
        }
        ::posix_spawnattr_destroy(&attributes);
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(ends[1]);
        output = ends[0];
    }
    ~Holder() {
        ::close(output);
        if (pid > 0) {
            // Unreaped, so the group is still its own.
            ::killpg(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    // The first line it writes, or "" once it has ended or the deadline has passed.
    std::string line() const {
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (text.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd ready{output, POLLIN, 0};
            char bytes[256];
            const ssize_t read = left.count() > 0 && ::poll(&ready, 1, left.count()) == 1
                                     ? ::read(output, bytes, sizeof bytes)
                                     : 0;
            if (read <= 0) {
                return "";
            }
            text.append(bytes, static_cast<std::size_t>(read));
        }
        return text.substr(0, text.find('\n'));
    }

    // Kills its whole group, then reaps it.
    void kill_group(int signal) {
        ::killpg(pid, signal);
        reap();
    }

    // Its status once it has ended.
    int reap() {
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        return status;
    }
};

// What is left once nothing is, or at a deadline that only ends a hang.
std::string left_after_a_while(const fs::path& mounted) {
    std::string left = left_of(mounted);
    for (const auto deadline = std::chrono::steady_clock::now() + 30s;
         !left.empty() && std::chrono::steady_clock::now() < deadline; left = left_of(mounted)) {
        std::this_thread::sleep_for(20ms);
    }
    return left;
}

class Ext4FolderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const auto why = desktop::testing::Ext4Folder::unavailable()) {
            GTEST_SKIP() << *why;
        }
    }

    e2e::TempFolder root_;
    fs::path errors_ = root_.path() / "holder errors";
};

// As a developer's shell has it: mkfs.ext4 is in /usr/sbin only.
TEST_F(Ext4FolderTest, AUsersPathThatLeavesOutTheSystemFoldersMakesIt) {
    Holder holder(USER_PATH, errors_);
    ASSERT_GT(holder.pid, 0);
    const std::string path = holder.line();
    ASSERT_FALSE(path.empty()) << desktop::testing::read_file(errors_);
    EXPECT_TRUE(mount_point(path));
    holder.kill_group(SIGTERM);
    EXPECT_EQ(left_after_a_while(path), "");
}

// A program that fails is named, with what it said.
TEST_F(Ext4FolderTest, AStepThatFailsIsNamedWithWhatItSaid) {
    const fs::path programs = root_.path() / "programs";
    fs::create_directory(programs);
    desktop::testing::write_file(programs / "mkfs.ext4", "#!/bin/sh\necho 'no room' >&2\nexit 1\n");
    fs::permissions(programs / "mkfs.ext4", fs::perms::owner_all);
    Holder holder(programs.string() + ":" + USER_PATH, errors_);
    ASSERT_GT(holder.pid, 0);
    EXPECT_EQ(holder.line(), "");
    const int status = holder.reap();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(desktop::testing::read_file(errors_),
              "ext4-folder-holder: mkfs.ext4 exited 1: no room\n");
}

// As a bound (scripts/run-reaped), a Ctrl+C or a kill -9 ends a test.
TEST_F(Ext4FolderTest, AKilledProcessGroupLeavesNoMountLoopDeviceOrImage) {
    for (const int signal : {SIGTERM, SIGINT, SIGKILL}) {
        SCOPED_TRACE(::strsignal(signal));
        Holder holder(std::getenv("PATH") ? std::getenv("PATH") : USER_PATH, errors_);
        ASSERT_GT(holder.pid, 0);
        const std::string path = holder.line();
        ASSERT_FALSE(path.empty()) << desktop::testing::read_file(errors_);
        ASSERT_TRUE(mount_point(path));

        holder.kill_group(signal);
        EXPECT_EQ(left_after_a_while(path), "");
    }
}

}  // namespace
