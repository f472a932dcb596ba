// A thread of the real program that cannot start. A worker's is fatal: the error in the run
// log and on standard error, and exit status 1 (not an abort over the workers started before
// it). A helper's is logged and done without; the device poll, the download and the scalers
// have tests beside those of their own.

#include <gtest/gtest.h>

#include <string>

#include "support/tavrune_driver.hpp"

namespace {

using e2e::TavruneClient;

class WorkerStart : public ::testing::TestWithParam<const char*> {};

TEST_P(WorkerStart, FailureIsLoggedAndEndsWithStatusOne) {
    const std::string worker = GetParam();
    ui::testing::XServer x;
    e2e::UndrivenTavrune tavrune(x, {{"TAVRUNE_FAIL_WORKER_START", worker}});
    EXPECT_EQ(tavrune.process().wait_exit(60), 1);
    const std::string log = tavrune.log_text();
    EXPECT_NE(log.find("cannot start the " + worker + " thread"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(EachWorker, WorkerStart, ::testing::Values("voice", "screen", "network"),
                         [](const auto& info) { return std::string(info.param); });

e2e::ClientOptions refusing(const char* thread) {
    return e2e::ClientOptions()
        .with_settings(e2e::basic_settings("alice", "127.0.0.1:9"))
        .with_variable("TAVRUNE_FAIL_WORKER_START", thread);
}

// A check that never ran counts as failed: the connect screen follows the splash.
TEST(HelperThreadStart, NoVersionCheckThreadGoesOnToTheConnectScreen) {
    ui::testing::XServer x;
    // Were the check to run after all, it would hold the splash for its whole time-out.
    const e2e::SilentPort silent;
    TavruneClient client(x, refusing("version-check").with_update_url(silent.url()));
    ASSERT_TRUE(client.wait_for_connect_screen()) << client.last_dump().dump(1);
    EXPECT_TRUE(
        client.wait_for_log("[warning] Update check failed: cannot start the version-check thread"))
        << client.log_text();
    const std::string log = client.log_text();
    EXPECT_EQ(log.find("Checking for updates"), std::string::npos) << log;
    EXPECT_EQ(log.find("Updates are off"), std::string::npos) << log;
}

// The workers are then not waited for, as when they do not end in time; the settings are
// saved all the same.
TEST(HelperThreadStart, NoShutdownJoinerStillSavesAndExits) {
    ui::testing::XServer x;
    TavruneClient client(x, refusing("shutdown-joiner"));
    ASSERT_TRUE(client.wait_for_connect_screen()) << client.last_dump().dump(1);
    ASSERT_TRUE(client.click_label("Quit"));
    EXPECT_EQ(client.wait_exit(), 0);
    const std::string log = client.log_text();
    EXPECT_NE(log.find("[error] cannot start the shutdown-joiner thread"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("Shutdown complete"), std::string::npos) << log;
    const auto settings = client.settings_text();
    ASSERT_TRUE(settings);
    EXPECT_EQ(nlohmann::json::parse(*settings)["window"]["width"], 1000) << *settings;
}

}  // namespace
