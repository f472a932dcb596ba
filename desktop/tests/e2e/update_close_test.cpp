// The window manager's close request on each window of the update flow: the client goes on
// to the connect screen (after cancelling the download, for the download window) instead of
// ending with its last window.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/tavrune_driver.hpp"
#include "update_archives.hpp"
#include "update_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::TavruneClient;

const std::string ARCHIVE = "tavrune-v0.1.37-linux-x64.zip";

struct CloseCase {
    const char* name;
    // The window whose close button is pressed.
    const char* title;
    // Its archive is served (signed); otherwise its download gets a 404.
    bool archive = false;
    // More options of the update server, e.g. a stalled body.
    std::vector<std::string> server_options;
};

class UpdateWindowClose : public ::testing::TestWithParam<CloseCase> {};

TEST_P(UpdateWindowClose, LeadsToTheConnectScreenAndKeepsRunning) {
    const CloseCase& c = GetParam();
    e2e::TempFolder root;
    const fs::path served = root.path() / "served";
    fs::create_directories(served);
    fs::create_directories(root.path() / "program");
    const fs::path program = root.path() / "program" / "tavrune";
    fs::copy_file(e2e::binary("tavrune"), program);
    const auto key = desktop::testing::SigningKey::make(root.path(), "release");
    desktop::testing::write_file(served / "version", "0.1.37");
    if (c.archive) {
        desktop::testing::make_zip(served / ARCHIVE,
                                   {{"tavrune", std::string(100000, 'n'), "stored"}});
        key.sign(served / ARCHIVE);
    }
    std::vector<std::string> options = {"--serve", served.string()};
    options.insert(options.end(), c.server_options.begin(), c.server_options.end());
    desktop::testing::UpdateServer server(options);

    ui::testing::XServer x;
    TavruneClient client(x, e2e::ClientOptions()
                                .with_program(program)
                                .with_update_url(server.base_url())
                                .with_variable("TAVRUNE_UPDATE_CA", server.ca_file())
                                .with_variable("TAVRUNE_UPDATE_KEY", key.public_hex));
    ASSERT_TRUE(client.wait_until([](const auto& dump) {
        return TavruneClient::find_window(dump, "Update available").has_value();
    })) << client.log_text();
    if (std::string(c.title) != "Update available") {
        ASSERT_TRUE(client.click_label("Update now"));
        ASSERT_TRUE(client.wait_until(
            [&](const auto& dump) { return TavruneClient::find_window(dump, c.title).has_value(); },
            60s))
            << client.log_text();
    }
    ASSERT_TRUE(client.wait_until_painted(c.title));

    ASSERT_TRUE(client.request_close(c.title));
    const auto connect = client.wait_for_connect_screen();
    ASSERT_TRUE(connect) << client.log_text();
    EXPECT_FALSE(TavruneClient::find_window(*connect, c.title)) << connect->dump(1);
    EXPECT_TRUE(client.running());
    EXPECT_EQ(client.log_text().find("Shutting down"), std::string::npos) << client.log_text();
    client.screenshot("connect");
}

INSTANTIATE_TEST_SUITE_P(
    Windows, UpdateWindowClose,
    ::testing::Values(CloseCase{"Available", "Update available", false, {}},
                      // The body stalls, so the window stays until it is closed.
                      CloseCase{
                          "Downloading", "Downloading update", true, {"--stall-after", "4096"}},
                      CloseCase{"Failed", "Update failed", false, {}},
                      CloseCase{"Ready", "Update ready", true, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
