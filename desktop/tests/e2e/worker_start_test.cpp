// A worker thread of the real program that cannot start: the fatal error in the run log and
// on standard error, and exit status 1 (not an abort over the workers started before it).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/tavrune_driver.hpp"
#include "ui/testing/process.hpp"

namespace {

namespace fs = std::filesystem;

std::string run_log(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("tavrune-") && name.ends_with(".log")) {
            std::ifstream in(entry.path());
            std::stringstream text;
            text << in.rdbuf();
            return text.str();
        }
    }
    return {};
}

class WorkerStart : public ::testing::TestWithParam<const char*> {};

TEST_P(WorkerStart, FailureIsLoggedAndEndsWithStatusOne) {
    const std::string worker = GetParam();
    e2e::TempFolder home;
    fs::create_directories(home.path() / "config");
    fs::create_directories(home.path() / "run");
    ui::testing::XServer x;
    ui::testing::Process tavrune({e2e::binary("tavrune")},
                                 {{"DISPLAY", x.display()},
                                  {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                                  {"TAVRUNE_UPDATE_URL", "https://127.0.0.1:9"},
                                  {"TAVRUNE_FAIL_WORKER_START", worker}},
                                 home.path() / "run");
    EXPECT_EQ(tavrune.wait_exit(60), 1);
    const std::string log = run_log(home.path() / "run");
    EXPECT_NE(log.find("cannot start the " + worker + " thread"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(EachWorker, WorkerStart, ::testing::Values("voice", "screen", "network"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
