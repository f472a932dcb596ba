// scripts/test's own PulseAudio daemon and X server end with the script, however it ends. The
// real script runs in a folder of its own where the builds do nothing and ctest stands still
// until the test lets it go.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "spawn/child.hpp"
#include "spawn/pinned.hpp"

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

TEST(TestScriptServices, EndWithTheScriptWhenItEndsAndWhenItIsKilled) {
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed" : "ended");
        const auto folder = std::filesystem::temp_directory_path() /
                            ("test-script-services-" + std::to_string(::getpid()));
        std::filesystem::remove_all(folder);
        const auto root = folder / "root";
        std::filesystem::create_directories(root / "scripts");
        std::filesystem::create_directories(root / "build/test");
        std::filesystem::create_directories(folder / "bin");
        std::filesystem::copy_file(std::string(PROJECT_SOURCE_DIR) + "/scripts/test",
                                   root / "scripts/test");
        write_program(root / "scripts/setup", "#!/bin/sh\n");
        write_program(folder / "bin/cmake", "#!/bin/sh\n");
        // The first ctest run says that the services are up (naming their folder), then waits for
        // the end of its input and fails, which ends the script.
        write_program(folder / "bin/ctest",
                      "#!/bin/sh\ndirname \"$PULSE_RUNTIME_PATH\" >\"$SERVICES_UP.new\"\n"
                      "mv \"$SERVICES_UP.new\" \"$SERVICES_UP\"\nread -r _\n"
                      "exit 1\n");

        int input[2];
        ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
        const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
        auto script = spawn::Child::start(
            {.argv = {"bash", (root / "scripts/test").string()},
             .environment = {{"PATH", (folder / "bin").string() + ":" + path},
                             {"SERVICES_UP", (folder / "up").string()}},
             .copied_fds = {{STDIN_FILENO, input[0]}},
             .opened_files = {{STDOUT_FILENO, folder / "out", O_WRONLY | O_CREAT | O_TRUNC},
                              {STDERR_FILENO, folder / "out", O_WRONLY | O_APPEND}}});
        ::close(input[0]);
        ASSERT_TRUE(script) << script.error().message;
        for (int i = 0; i < 300 && !std::filesystem::exists(folder / "up") && script->running();
             ++i) {
            std::this_thread::sleep_for(100ms);
        }
        ASSERT_TRUE(std::filesystem::exists(folder / "up")) << folder / "out";

        std::map<std::string, std::vector<spawn::Pinned>> services;
        for (const char* name : {"pulseaudio", "Xvfb"}) {
            services[name] = children_named(script->pid(), name);
            EXPECT_EQ(services[name].size(), 1U) << name << " is not one child of the script";
        }
        if (killed) {
            ASSERT_TRUE(script->signal(SIGKILL));
        }
        ::close(input[1]);
        EXPECT_EQ(script->wait_for(20s), killed ? 128 + SIGKILL : 1);
        for (auto& [name, processes] : services) {
            for (auto& process : processes) {
                for (int i = 0; i < 100 && process.running(); ++i) {
                    std::this_thread::sleep_for(50ms);
                }
                EXPECT_FALSE(process.running()) << name << " outlived the script";
                static_cast<void>(process.signal(SIGKILL));
            }
        }
        // The services' folder, which only the script's trap removes.
        std::string services_folder;
        std::ifstream(folder / "up") >> services_folder;
        if (killed &&
            services_folder.starts_with(std::filesystem::temp_directory_path().string())) {
            std::filesystem::remove_all(services_folder);
        }
        std::filesystem::remove_all(folder);
    }
}

}  // namespace
