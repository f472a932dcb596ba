// Leaving the update flow of the real client. The window manager's close request on each of
// its windows: the client goes on to the connect screen (after cancelling the download, for the
// download window) instead of ending with its last window. Declining with a button: only the
// archive the client downloaded is removed, never a release of the same kind put there by hand,
// not even one of the offered version, nor a browser's unfinished download of it.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/tavrune_driver.hpp"
#include "test_versions.hpp"
#include "update_archives.hpp"
#include "update_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::TavruneClient;

const std::string NEWER = desktop::testing::next_patch_version();
const std::string ARCHIVE = desktop::testing::archive_of(NEWER);
// Where the client keeps its download when the archive's name is taken.
const std::string KEPT = ".tavrune-update-download";

// A program folder with the client, an update server offering the next version (its archive signed
// and served, or a 404 for it), and the client started from there up to the offer.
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
        desktop::testing::write_file(served / "version", NEWER);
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
            .with_update_server(server->base_url(), server->ca_file(), key.public_hex);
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
    // In the download window: the whole archive is in, its signature is awaited.
    bool whole_archive = false;
};

// The download window shows that bytes came in: the first 4096 of the archive, or all of it.
bool shows_progress(TavruneClient& client, const fs::path& archive, bool whole) {
    const auto percent = whole ? 100 : 4096 * 100 / fs::file_size(archive);
    const std::string status = "Downloading... " + std::to_string(percent) + "%";
    return client
        .wait_until(
            [&](const auto& dump) { return TavruneClient::find_widget(dump, status).has_value(); })
        .has_value();
}

// The download thread removes its part files and its folder once it has seen the cancel, a
// moment after it logged it; false when some remain after a generous limit meant only to end a
// broken test.
bool part_files_gone(const fs::path& folder) {
    const auto part_file_left = [&] {
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (entry.path().extension() == ".tavrune-part") {
                return true;
            }
        }
        return fs::exists(folder / KEPT);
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

// The releases the user downloaded lie beside the program under their published names, the
// offered one among them, and a browser is still downloading it there: the client's download
// takes none of their names, and a decline removes only what the client wrote.
TEST_P(UpdateDecline, RemovesOnlyWhatTheClientDownloaded) {
    const DeclineCase& c = GetParam();
    const OfferedUpdate update(c.archive, c.server_options);
    const std::vector<std::pair<fs::path, std::string>> by_hand = {
        {update.folder / desktop::testing::archive_of(desktop::testing::current_version()),
         "the user's own release"},
        {update.folder /
             (desktop::testing::archive_of(desktop::testing::current_version()) + ".sig"),
         "its signature"},
        {update.folder / ARCHIVE, "the user's download of the offered release"},
        {update.folder / (ARCHIVE + ".sig"), "its signature"},
        {update.folder / (ARCHIVE + ".part"), "a browser's unfinished download"},
    };
    for (const auto& [file, bytes] : by_hand) {
        desktop::testing::write_file(file, bytes);
    }
    ui::testing::XServer x;
    TavruneClient client(x, update.client_options());
    const fs::path downloaded = update.folder / KEPT / std::to_string(client.pid()) / ARCHIVE;
    ASSERT_TRUE(reach_window(client, c.title));
    if (c.downloaded) {
        EXPECT_EQ(desktop::testing::read_file(downloaded),
                  desktop::testing::read_file(update.served / ARCHIVE));
        EXPECT_EQ(desktop::testing::read_file(fs::path(downloaded.string() + ".sig")),
                  desktop::testing::read_file(update.served / (ARCHIVE + ".sig")));
        EXPECT_TRUE(client.wait_for_log("Download complete: " + downloaded.string()))
            << client.log_text();
    }
    const bool downloading = c.title == std::string("Downloading update");
    if (downloading) {
        ASSERT_TRUE(shows_progress(client, update.served / ARCHIVE, c.whole_archive))
            << client.log_text();
    }

    ASSERT_TRUE(client.click_label(c.button));
    ASSERT_TRUE(client.wait_for_connect_screen()) << client.log_text();
    if (downloading) {
        ASSERT_TRUE(client.wait_for_log("Download cancelled")) << client.log_text();
    }
    EXPECT_TRUE(part_files_gone(update.folder));
    for (const auto& [file, bytes] : by_hand) {
        EXPECT_EQ(desktop::testing::read_file(file), bytes) << file;
    }
    if (c.downloaded) {
        EXPECT_TRUE(client.wait_for_log("Removed the downloaded update " + downloaded.string()))
            << client.log_text();
    }
    EXPECT_FALSE(fs::exists(update.folder / KEPT));
    EXPECT_TRUE(fs::exists(update.folder / "tavrune"));
    EXPECT_EQ(client.log_text().find("Removed an unfinished download"), std::string::npos)
        << client.log_text();
}

INSTANTIATE_TEST_SUITE_P(
    Choices, UpdateDecline,
    ::testing::Values(
        DeclineCase{"Skip", "Update available", "Skip", true, false},
        DeclineCase{"NotNow", "Update ready", "Not now", true, true},
        // The body stalls, so the download is still running.
        DeclineCase{
            "Cancel", "Downloading update", "Cancel", true, false, {"--stall-after", "4096"}},
        // The last byte is in; the signature does not come.
        DeclineCase{"CancelAfterTheLastByte",
                    "Downloading update",
                    "Cancel",
                    true,
                    false,
                    {"--path-stall", "/" + ARCHIVE + ".sig"},
                    true},
        // Its archive gets a 404, so nothing is written.
        DeclineCase{"Continue", "Update failed", "Continue", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
