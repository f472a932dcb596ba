// Leaving the update flow of the real client. The window manager's close request on each of
// its windows: the client goes on to the connect screen (after cancelling the download, for the
// download window) instead of ending with its last window. Declining with a button: only the
// archive the client downloaded is removed, never a release of the same kind put there by hand,
// not even one of the offered version while its download runs.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/tavrune_driver.hpp"
#include "update_archives.hpp"
#include "update_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::TavruneClient;

const std::string ARCHIVE = "tavrune-v0.1.37-linux-x64.zip";

// A program folder with the client, an update server offering 0.1.37 (its archive signed and
// served, or a 404 for it), and the client started from there up to the offer.
struct OfferedUpdate {
    e2e::TempFolder root;
    fs::path served = root.path() / "served";
    fs::path folder = root.path() / "program";
    desktop::testing::SigningKey key;
    std::optional<desktop::testing::UpdateServer> server;

    OfferedUpdate(bool archive, const std::vector<std::string>& server_options) {
        fs::create_directories(served);
        fs::create_directories(folder);
        fs::copy_file(e2e::binary("tavrune"), folder / "tavrune");
        key = desktop::testing::SigningKey::make(root.path(), "release");
        desktop::testing::write_file(served / "version", "0.1.37");
        if (archive) {
            desktop::testing::make_zip(served / ARCHIVE,
                                       {{"tavrune", std::string(100000, 'n'), "stored"}});
            key.sign(served / ARCHIVE);
        }
        std::vector<std::string> options = {"--serve", served.string()};
        options.insert(options.end(), server_options.begin(), server_options.end());
        server.emplace(options);
    }

    e2e::ClientOptions client_options() const {
        return e2e::ClientOptions()
            .with_program(folder / "tavrune")
            .with_update_url(server->base_url())
            .with_variable("TAVRUNE_UPDATE_CA", server->ca_file())
            .with_variable("TAVRUNE_UPDATE_KEY", key.public_hex);
    }
};

// Waits for the offer and, for any later window of the flow, takes it and waits for that.
bool reach_window(TavruneClient& client, const std::string& title) {
    if (!client.wait_until([](const auto& dump) {
            return TavruneClient::find_window(dump, "Update available").has_value();
        })) {
        ADD_FAILURE() << "no offer: " << client.log_text();
        return false;
    }
    if (title != "Update available" &&
        (!client.click_label("Update now") ||
         !client.wait_until(
             [&](const auto& dump) { return TavruneClient::find_window(dump, title).has_value(); },
             60s))) {
        ADD_FAILURE() << "no " << title << ": " << client.log_text();
        return false;
    }
    return client.wait_until_painted(title);
}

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
    const OfferedUpdate update(c.archive, c.server_options);
    ui::testing::XServer x;
    TavruneClient client(x, update.client_options());
    ASSERT_TRUE(reach_window(client, c.title));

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

struct DeclineCase {
    const char* name;
    const char* title;
    const char* button;
    bool archive = false;
    // The offered version's archive was downloaded and is gone with the decline.
    bool downloaded = false;
    // More options of the update server, e.g. a stalled body.
    std::vector<std::string> server_options = {};
};

// The download window shows that bytes came in: `percent` of the archive.
bool shows_progress(TavruneClient& client, const fs::path& archive) {
    const auto percent = 4096 * 100 / fs::file_size(archive);
    const std::string status = "Downloading... " + std::to_string(percent) + "%";
    return client
        .wait_until(
            [&](const auto& dump) { return TavruneClient::find_widget(dump, status).has_value(); })
        .has_value();
}

// The download thread removes its part files once it has seen the cancel, a moment after it
// logged it; false when some remain after a generous limit meant only to end a broken test.
bool part_files_gone(const fs::path& folder) {
    const auto part_file_left = [&] {
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.path().extension() == ".tavrune-part") {
                return true;
            }
        }
        return false;
    };
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (part_file_left()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class UpdateDecline : public ::testing::TestWithParam<DeclineCase> {};

// The release the user unpacked lies beside the program under its published name; so may,
// unless the client downloaded it, the offered one.
TEST_P(UpdateDecline, RemovesOnlyWhatTheClientDownloaded) {
    const DeclineCase& c = GetParam();
    const OfferedUpdate update(c.archive, c.server_options);
    std::vector<fs::path> by_hand = {update.folder / "tavrune-v0.1.36-linux-x64.zip"};
    if (!c.downloaded) {
        by_hand.push_back(update.folder / ARCHIVE);
    }
    for (const fs::path& archive : by_hand) {
        desktop::testing::write_file(archive, "the user's own release");
        desktop::testing::write_file(fs::path(archive.string() + ".sig"), "its signature");
    }
    ui::testing::XServer x;
    TavruneClient client(x, update.client_options());
    ASSERT_TRUE(reach_window(client, c.title));
    if (c.downloaded) {
        ASSERT_TRUE(fs::exists(update.folder / ARCHIVE));
        ASSERT_TRUE(fs::exists(update.folder / (ARCHIVE + ".sig")));
    }
    const bool downloading = c.title == std::string("Downloading update");
    if (downloading) {
        ASSERT_TRUE(shows_progress(client, update.served / ARCHIVE)) << client.log_text();
    }

    ASSERT_TRUE(client.click_label(c.button));
    ASSERT_TRUE(client.wait_for_connect_screen()) << client.log_text();
    if (downloading) {
        ASSERT_TRUE(client.wait_for_log("Download cancelled")) << client.log_text();
    }
    EXPECT_TRUE(part_files_gone(update.folder));
    for (const fs::path& archive : by_hand) {
        EXPECT_EQ(desktop::testing::read_file(archive), "the user's own release") << archive;
        EXPECT_EQ(desktop::testing::read_file(fs::path(archive.string() + ".sig")), "its signature")
            << archive;
    }
    if (c.downloaded) {
        EXPECT_FALSE(fs::exists(update.folder / ARCHIVE));
        EXPECT_FALSE(fs::exists(update.folder / (ARCHIVE + ".sig")));
        EXPECT_TRUE(client.wait_for_log("Removed the downloaded update " +
                                        (update.folder / ARCHIVE).string()))
            << client.log_text();
    }
    EXPECT_TRUE(fs::exists(update.folder / "tavrune"));
}

INSTANTIATE_TEST_SUITE_P(
    Choices, UpdateDecline,
    ::testing::Values(
        DeclineCase{"Skip", "Update available", "Skip", true, false},
        DeclineCase{"NotNow", "Update ready", "Not now", true, true},
        // The body stalls, so the download is still running.
        DeclineCase{
            "Cancel", "Downloading update", "Cancel", true, false, {"--stall-after", "4096"}},
        // Its archive gets a 404, so nothing is written.
        DeclineCase{"Continue", "Update failed", "Continue", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
