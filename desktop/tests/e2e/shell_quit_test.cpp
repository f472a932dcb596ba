// Leaving the real program from the connect screen: through the Quit button and through a
// window manager's close request, each with the clean shutdown and the geometry kept.

#include <gtest/gtest.h>

#include <functional>

#include "support/tavrune_driver.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::TavruneClient;
using Json = nlohmann::json;

// Ends the client from the connect screen in two ways and holds both to the same outcome: exit
// status 0, a log that closes with the shutdown lines, and a settings file with the window's
// geometry and the nickname. A case carries only the action that starts the exit, which returns
// whether it could be done; the test body does the rest. The log and the settings are read after
// wait_exit, when the program can no longer be writing them.
struct QuitCase {
    const char* name;
    std::function<bool(TavruneClient&)> quit;
};

class ShellQuit : public ::testing::TestWithParam<QuitCase> {};

TEST_P(ShellQuit, ShutsDownCleanlyAndKeepsTheGeometry) {
    ui::testing::XServer server;
    TavruneClient client(
        server, e2e::ClientOptions().with_settings(e2e::basic_settings("alice", "127.0.0.1:9")));
    ASSERT_TRUE(client.wait_for_connect_screen()) << client.last_dump().dump(1);

    ASSERT_TRUE(GetParam().quit(client));
    const auto status = client.wait_exit();
    ASSERT_TRUE(status) << "still running";
    EXPECT_EQ(*status, 0);

    const std::string log = client.log_text();
    const auto down = log.find("Shutting down");
    const auto complete = log.find("Shutdown complete");
    ASSERT_NE(down, std::string::npos) << log;
    ASSERT_NE(complete, std::string::npos) << log;
    EXPECT_LT(down, complete);
    // "Shutdown complete" is the last line.
    EXPECT_EQ(log.find('\n', complete), log.size() - 1) << log;

    const auto settings = client.settings_text();
    ASSERT_TRUE(settings);
    const Json saved = Json::parse(*settings);
    EXPECT_EQ(saved["window"]["width"], 1000) << *settings;
    EXPECT_EQ(saved["window"]["height"], 700) << *settings;
    // The window is centred on the 1280 x 1024 screen: (1280 - 1000) / 2 = 140 across and (1024 -
    // 700) / 2 = 162 down.
    EXPECT_EQ(saved["window"]["x"], 140) << *settings;
    EXPECT_EQ(saved["window"]["y"], 162) << *settings;
    // Saving the geometry must not drop what the file held before.
    EXPECT_EQ(saved["user"]["nickname"], "alice") << *settings;
}

INSTANTIATE_TEST_SUITE_P(Ways, ShellQuit,
                         ::testing::Values(QuitCase{"QuitButton",
                                                    [](TavruneClient& client) {
                                                        return client.click_label("Quit");
                                                    }},
                                           QuitCase{"CloseRequest",
                                                    [](TavruneClient& client) {
                                                        return client.request_close("tavrune");
                                                    }}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
