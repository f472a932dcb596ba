// The update flow of the real client: offered by the local HTTPS update server, downloaded
// with its window, installed over the running copy in a program folder of its own, and the
// new version started in its place; or, when that cannot start, the client going on as before; a
// build without a key offering none, a release replayed under a newer version refused, and a
// download whose thread cannot start reported as failed.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/tavrune_driver.hpp"
#include "test_versions.hpp"
#include "ui/testing/process.hpp"
#include "ui/testing/programs.hpp"
#include "update_archives.hpp"
#include "update_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktop::testing::read_file;
using desktop::testing::write_file;

const std::string CURRENT = desktop::testing::current_version();
const std::string NEWER = desktop::testing::next_patch_version();
const std::string ARCHIVE = desktop::testing::archive_of(NEWER);
const std::string NEW_SERVER = "#!/bin/sh\necho the new relay server\n";

bool contains(const nlohmann::json& dump, const std::string& text) {
    return dump.dump().find(text) != std::string::npos;
}

bool has_window(const nlohmann::json& dump, const char* title) {
    return e2e::TavruneClient::find_window(dump, title).has_value();
}

// A program folder holding a copy of the client, a folder for the update server to serve, and
// a release signing key.
struct UpdateFolders {
    e2e::TempFolder root;
    fs::path program = root.path() / "program";
    fs::path served = root.path() / "served";
    desktop::testing::SigningKey key;

    UpdateFolders() {
        fs::create_directories(program);
        fs::create_directories(served);
        fs::copy_file(e2e::binary("tavrune"), program / "tavrune");
        key = desktop::testing::SigningKey::make(root.path(), "release");
    }
};

// The client offers the served version and the user takes it.
bool accept_offer(e2e::TavruneClient& client) {
    return client.wait_until([](const auto& dump) { return has_window(dump, "Update available"); })
               .has_value() &&
           client.click_label("Update now");
}

TEST(UpdateEndToEnd, InstallsTheSignedArchiveOverTheRunningClientAndStartsTheNewVersion) {
    UpdateFolders folders;
    const auto& [root, program, served, key] = folders;
    fs::copy_file(e2e::binary("dovrel"), program / "dovrel");

    // A relay server started from the program folder keeps running across the update.
    const int relay_port = ui::testing::free_udp_port();
    fs::create_directories(root.path() / "relay");
    ui::testing::Process relay({(program / "dovrel").string(), "--host", "127.0.0.1", "--port",
                                std::to_string(relay_port)},
                               {}, root.path() / "relay");
    for (int tries = 0; tries < 1000 && !ui::testing::udp_port_bound(relay_port); ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(ui::testing::udp_port_bound(relay_port));

    const std::string standin = read_file(e2e::binary("update-standin"));
    desktop::testing::make_zip(served / ARCHIVE,
                               {{"tavrune", standin, "deflate"}, {"dovrel", NEW_SERVER, "stored"}});
    key.sign(served / ARCHIVE);
    write_file(served / "version", NEWER + "\n");
    // An earlier run ended while it downloaded this version; this one's download replaces it.
    write_file(program / ("." + ARCHIVE + ".tavrune-part"), "the start of an earlier download");
    write_file(program / ("." + ARCHIVE + ".sig.tavrune-part"), "");
    // The user downloaded the release beside the program, and a browser is downloading it
    // again: the client's download takes none of their names, and the install leaves them.
    const std::vector<std::pair<fs::path, std::string>> by_hand = {
        {program / ARCHIVE, "the user's download of the release"},
        {program / (ARCHIVE + ".sig"), "its signature"},
        {program / (ARCHIVE + ".part"), "a browser's unfinished download"},
    };
    for (const auto& [file, bytes] : by_hand) {
        write_file(file, bytes);
    }
    // Half the archive, then the rest once the test has seen the download window with its
    // progress, however small the archive and however fast the machine.
    const fs::path seen_downloading = root.path() / "seen-downloading";
    desktop::testing::UpdateServer server(
        {"--serve", served.string(), "--hold",
         std::to_string(fs::file_size(served / ARCHIVE) / 2) + ":" + seen_downloading.string()});

    ui::testing::XServer x;
    const fs::path record = root.path() / "standin-record";
    e2e::TavruneClient client(
        x, e2e::ClientOptions()
               .with_program(program / "tavrune")
               .with_update_server(server.base_url(), server.ca_file(), key.public_hex)
               .with_variable("UPDATE_STANDIN_RECORD", record.string()));
    // The client's own download folder, named by its process.
    const fs::path downloaded =
        program / ".tavrune-update-download" / std::to_string(client.pid()) / ARCHIVE;

    const auto offered =
        client.wait_until([](const auto& dump) { return has_window(dump, "Update available"); });
    ASSERT_TRUE(offered) << client.log_text();
    EXPECT_TRUE(contains(*offered, "Your version: " + CURRENT)) << offered->dump(1);
    EXPECT_TRUE(contains(*offered, "Latest version: " + NEWER)) << offered->dump(1);
    ASSERT_TRUE(client.click_label("Update now"));

    const auto downloading = client.wait_until([](const auto& dump) {
        return has_window(dump, "Downloading update") && contains(dump, "Downloading... ");
    });
    EXPECT_TRUE(downloading) << "the download window with its progress";
    write_file(seen_downloading, "");
    const auto ready =
        client.wait_until([](const auto& dump) { return has_window(dump, "Update ready"); }, 60s);
    ASSERT_TRUE(ready) << client.log_text();
    ASSERT_TRUE(client.wait_until_painted("Update ready"));
    // The label holds "&&", which the toolkit draws as one '&' with no underlined letter.
    EXPECT_TRUE(e2e::TavruneClient::find_widget(*ready, "Install && Restart"));
    client.screenshot("ready");
    EXPECT_TRUE(e2e::TavruneClient::find_widget(*ready, downloaded.string()));
    EXPECT_EQ(read_file(downloaded), read_file(served / ARCHIVE));
    EXPECT_EQ(read_file(downloaded.string() + ".sig"), read_file(served / (ARCHIVE + ".sig")));
    EXPECT_FALSE(fs::exists(program / ("." + ARCHIVE + ".tavrune-part")));
    EXPECT_FALSE(fs::exists(program / ("." + ARCHIVE + ".sig.tavrune-part")));

    ASSERT_TRUE(client.click_label("Install && Restart"));
    EXPECT_EQ(client.wait_exit(20s), 0);
    EXPECT_EQ(client.log_text().find("Shutting down"), std::string::npos);
    EXPECT_NE(client.log_text().find("Relaunching " + (program / "tavrune").string()),
              std::string::npos);

    for (int tries = 0; tries < 500 && !fs::exists(record); ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // No arguments, the same working folder, and F7 free while the old process was ending.
    EXPECT_EQ(read_file(record),
              "arguments 0\ncwd " + client.run_folder().string() + "\ngrab ok\n");
    EXPECT_EQ(read_file(program / "tavrune"), standin);
    EXPECT_EQ(desktop::testing::file_mode(program / "tavrune"), 0755U);
    EXPECT_EQ(read_file(program / "dovrel"), NEW_SERVER);
    EXPECT_EQ(desktop::testing::file_mode(program / "dovrel"), 0755U);
    EXPECT_FALSE(fs::exists(program / ".tavrune-update-staging"));
    EXPECT_FALSE(fs::exists(program / ".tavrune-update-download"));
    for (const auto& [file, bytes] : by_hand) {
        EXPECT_EQ(read_file(file), bytes) << file;
    }
    EXPECT_TRUE(relay.running());
}

// The disk fails the program folder's flush after both programs have their new names: the
// install is not undone or stopped half way, it says what happened in the log and starts the
// new version, with the new relay server beside it.
TEST(UpdateEndToEnd, AFolderThatCannotBeFlushedStillGetsBothProgramsAndTheRestart) {
    UpdateFolders folders;
    const auto& [root, program, served, key] = folders;
    fs::copy_file(e2e::binary("dovrel"), program / "dovrel");
    const std::string standin = read_file(e2e::binary("update-standin"));
    desktop::testing::make_zip(served / ARCHIVE,
                               {{"tavrune", standin, "deflate"}, {"dovrel", NEW_SERVER, "stored"}});
    key.sign(served / ARCHIVE);
    write_file(served / "version", NEWER + "\n");
    desktop::testing::UpdateServer server({"--serve", served.string()});
    const fs::path record = root.path() / "standin-record";
    const char* asan = std::getenv("ASAN_OPTIONS");
    ui::testing::XServer x;
    e2e::TavruneClient client(
        x, e2e::ClientOptions()
               .with_program(program / "tavrune")
               .with_update_server(server.base_url(), server.ca_file(), key.public_hex)
               .with_variable("UPDATE_STANDIN_RECORD", record.string())
               .with_variable("LD_PRELOAD", FAIL_FOLDER_FSYNC_LIBRARY)
               .with_variable("FAIL_FSYNC_FOLDER", program.string())
               // The sanitizer runtime would insist on being loaded first.
               .with_variable("ASAN_OPTIONS",
                              std::string("verify_asan_link_order=0:") + (asan ? asan : "")));
    ASSERT_TRUE(accept_offer(client)) << client.log_text();
    ASSERT_TRUE(
        client.wait_until([](const auto& dump) { return has_window(dump, "Update ready"); }, 60s))
        << client.log_text();
    ASSERT_TRUE(client.wait_until_painted("Update ready"));
    ASSERT_TRUE(client.click_label("Install && Restart"));

    EXPECT_EQ(client.wait_exit(20s), 0) << client.log_text();
    const std::string log = client.log_text();
    EXPECT_NE(log.find("[warning] Could not flush the program folder " + program.string() +
                       ": Input/output error"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Update installation failed"), std::string::npos) << log;
    for (int tries = 0; tries < 500 && !fs::exists(record); ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(read_file(record).starts_with("arguments 0\n")) << "the new version started";
    EXPECT_EQ(read_file(program / "tavrune"), standin);
    EXPECT_EQ(read_file(program / "dovrel"), NEW_SERVER);
    EXPECT_FALSE(fs::exists(program / ".tavrune-update-staging"));
    EXPECT_FALSE(fs::exists(program / ".tavrune-update-download"));
}

// The quick start's two clients run from one program folder, where the user also downloaded
// the release by hand. Both take the offered update: each downloads into a folder of its own
// and says so. One declines, which removes only its own download; the other installs its
// download and restarts as the new version.
TEST(UpdateEndToEnd, TwoClientsFromOneProgramFolderEachInstallOrDeclineTheirOwnDownload) {
    UpdateFolders folders;
    const auto& [root, program, served, key] = folders;
    const std::string standin = read_file(e2e::binary("update-standin"));
    desktop::testing::make_zip(served / ARCHIVE, {{"tavrune", standin, "deflate"}});
    key.sign(served / ARCHIVE);
    write_file(served / "version", NEWER + "\n");
    const std::vector<std::pair<fs::path, std::string>> by_hand = {
        {program / ARCHIVE, "the user's download of the release"},
        {program / (ARCHIVE + ".sig"), "its signature"},
    };
    for (const auto& [file, bytes] : by_hand) {
        write_file(file, bytes);
    }
    desktop::testing::UpdateServer server({"--serve", served.string()});
    const fs::path record = root.path() / "standin-record";
    // A lambda may not name a structured binding (clang before 16).
    const auto options = [&] {
        return e2e::ClientOptions()
            .with_program(folders.program / "tavrune")
            .with_update_server(server.base_url(), server.ca_file(), folders.key.public_hex);
    };
    ui::testing::XServer first_x;
    ui::testing::XServer second_x;
    e2e::TavruneClient declining(first_x, options());
    e2e::TavruneClient installing(
        second_x, options().with_variable("UPDATE_STANDIN_RECORD", record.string()));
    const auto downloaded = [&](const e2e::TavruneClient& client) {
        return folders.program / ".tavrune-update-download" / std::to_string(client.pid()) /
               ARCHIVE;
    };

    // One after the other, as the user takes them.
    for (e2e::TavruneClient* client : {&declining, &installing}) {
        ASSERT_TRUE(accept_offer(*client)) << client->log_text();
        const auto ready = client->wait_until(
            [](const auto& dump) { return has_window(dump, "Update ready"); }, 60s);
        ASSERT_TRUE(ready) << client->log_text();
        const fs::path own = downloaded(*client);
        EXPECT_TRUE(e2e::TavruneClient::find_widget(*ready, own.string())) << ready->dump(1);
        // The part file the bytes went to, then where they were placed.
        EXPECT_TRUE(
            client->wait_for_log("Downloading " + server.base_url() + "/" + ARCHIVE + " → " +
                                 (own.parent_path() / ("." + ARCHIVE + ".tavrune-part")).string()))
            << client->log_text();
        EXPECT_TRUE(client->wait_for_log("Download complete: " + own.string()))
            << client->log_text();
        EXPECT_TRUE(read_file(own) == read_file(served / ARCHIVE)) << own;
    }

    ASSERT_TRUE(declining.click_label("Not now"));
    ASSERT_TRUE(declining.wait_for_connect_screen()) << declining.log_text();
    EXPECT_FALSE(fs::exists(downloaded(declining).parent_path()));
    EXPECT_TRUE(read_file(downloaded(installing)) == read_file(served / ARCHIVE))
        << "the second client's download after the first declined";

    ASSERT_TRUE(installing.wait_until_painted("Update ready"));
    ASSERT_TRUE(installing.click_label("Install && Restart"));
    EXPECT_EQ(installing.wait_exit(20s), 0) << installing.log_text();
    for (int tries = 0; tries < 500 && !fs::exists(record); ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(read_file(record).starts_with("arguments 0\n")) << installing.log_text();
    EXPECT_TRUE(read_file(program / "tavrune") == standin) << "the installed client";
    EXPECT_FALSE(fs::exists(program / ".tavrune-update-download"));
    for (const auto& [file, bytes] : by_hand) {
        EXPECT_EQ(read_file(file), bytes) << file;
    }
    EXPECT_TRUE(declining.running());
}

// Two clients from one program folder, each with a finished download of its own, are told to
// Install & Restart at the same moment. Each installation stages in a folder of its own, so
// both install, and both start the new version. The archive carries a large file after the
// client, so that each installation lasts long enough for the other to run beside it.
TEST(UpdateEndToEnd, TwoClientsFromOneProgramFolderInstallingAtOnceBothStartTheNewVersion) {
    UpdateFolders folders;
    const auto& [root, program, served, key] = folders;
    const std::string standin = read_file(e2e::binary("update-standin"));
    std::string notes(std::size_t{48} << 20, '\0');
    std::mt19937_64 random(53);
    for (std::size_t at = 0; at < notes.size(); at += sizeof(std::uint64_t)) {
        const std::uint64_t word = random();
        std::memcpy(notes.data() + at, &word, sizeof word);
    }
    desktop::testing::make_zip(served / ARCHIVE,
                               {{"tavrune", standin, "deflate"}, {"notes", notes, "stored"}});
    key.sign(served / ARCHIVE);
    write_file(served / "version", NEWER + "\n");
    desktop::testing::UpdateServer server({"--serve", served.string()});
    const std::array<fs::path, 2> records = {root.path() / "first-record",
                                             root.path() / "second-record"};
    std::array<ui::testing::XServer, 2> displays;
    std::vector<std::unique_ptr<e2e::TavruneClient>> clients;
    for (std::size_t i = 0; i < records.size(); ++i) {
        clients.push_back(std::make_unique<e2e::TavruneClient>(
            displays[i],
            e2e::ClientOptions()
                .with_program(program / "tavrune")
                .with_update_server(server.base_url(), server.ca_file(), key.public_hex)
                .with_variable("UPDATE_STANDIN_RECORD", records[i].string())));
    }

    std::vector<ui::testing::Point> install_buttons;
    for (const auto& client : clients) {
        ASSERT_TRUE(accept_offer(*client)) << client->log_text();
        ASSERT_TRUE(client->wait_until(
            [](const auto& dump) { return has_window(dump, "Update ready"); }, 60s))
            << client->log_text();
        ASSERT_TRUE(client->wait_until_painted("Update ready"));
        const auto button = e2e::TavruneClient::find_widget(client->dump(), "Install && Restart");
        ASSERT_TRUE(button);
        install_buttons.push_back(e2e::TavruneClient::centre_of(*button));
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
        clients[i]->click(install_buttons[i]);
    }

    for (std::size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(i == 0 ? "first client" : "second client");
        EXPECT_EQ(clients[i]->wait_exit(60s), 0) << clients[i]->log_text();
        // The deadline only ends a hang: a loaded machine may start the new version slowly.
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (!fs::exists(records[i]) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(read_file(records[i]).starts_with("arguments 0\n")) << "the new version";
    }
    EXPECT_TRUE(read_file(program / "tavrune") == standin) << "the installed client";
    EXPECT_FALSE(fs::exists(program / ".tavrune-update-staging"));
    EXPECT_FALSE(fs::exists(program / ".tavrune-update-download"));
}

// Screen rectangles, from the dump's records.
bool overlap(const nlohmann::json& a, const nlohmann::json& b) {
    const int ax = a["x"], ay = a["y"], aw = a["w"], ah = a["h"];
    const int bx = b["x"], by = b["y"], bw = b["w"], bh = b["h"];
    return ax < bx + bw && bx < ax + aw && ay < by + bh && by < ay + ah;
}

bool docked(const nlohmann::json& dump) {
    return dump.contains("tray") && dump["tray"].is_object() && dump["tray"]["docked"] == true;
}

// An archive whose new client is no program: it installs, but cannot be started. The client
// says so beside the ready dialog and goes on as before: F7 still mutes, and the session's
// tray icon docks.
TEST(UpdateEndToEnd, ANewVersionThatCannotStartLeavesTheErrorReadableAndTheHotkeysAndTray) {
    UpdateFolders folders;
    const auto& [root, program, served, key] = folders;
    desktop::testing::make_zip(served / ARCHIVE, {{"tavrune", "not a program\n", "stored"}});
    key.sign(served / ARCHIVE);
    write_file(served / "version", NEWER + "\n");
    desktop::testing::UpdateServer server({"--serve", served.string()});

    e2e::Dovrel relay;
    ui::testing::XServer::Options with_tray;
    with_tray.tray_host = true;
    ui::testing::XServer x(with_tray);
    e2e::TavruneClient client(
        x, e2e::ClientOptions()
               .with_program(program / "tavrune")
               .with_settings(e2e::basic_settings("alice", relay.address()))
               .with_update_server(server.base_url(), server.ca_file(), key.public_hex));
    ASSERT_TRUE(accept_offer(client)) << client.log_text();
    ASSERT_TRUE(
        client.wait_until([](const auto& dump) { return has_window(dump, "Update ready"); }, 60s))
        << client.log_text();
    ASSERT_TRUE(client.click_label("Install && Restart"));

    const std::string error = "Failed to relaunch: Exec format error";
    const auto reported = client.wait_until([&](const auto& dump) {
        return has_window(dump, "Update ready") && has_window(dump, "tavrune") &&
               e2e::TavruneClient::find_widget(dump, error).has_value();
    });
    ASSERT_TRUE(reported) << client.last_dump().dump(1) << client.log_text();
    EXPECT_TRUE(client.running());
    // The dialog leaves the whole error line in sight.
    const auto dialog = e2e::TavruneClient::find_window(*reported, "Update ready");
    const auto banner = e2e::TavruneClient::find_widget(*reported, error);
    EXPECT_FALSE(overlap(*dialog, *banner)) << dialog->dump() << " " << banner->dump();
    ASSERT_TRUE(client.wait_until_painted("Update ready"));
    client.screenshot("failed-relaunch");

    // The saved nickname is in the form, beside the dialog.
    ASSERT_TRUE(client.click_label("Connect"));
    ASSERT_TRUE(client.wait_until([](const auto& dump) {
        return e2e::TavruneClient::find_widget(dump, "Mute").has_value() && docked(dump);
    })) << client.last_dump().dump(1);
    client.key_combo("F7");
    EXPECT_TRUE(client.wait_until([](const auto& dump) {
        return e2e::TavruneClient::find_widget(dump, "Unmute").has_value();
    })) << "F7 after the failed relaunch: "
        << client.log_text();

    client.screenshot("session");
    EXPECT_TRUE(client.running());
}

// A build without an update key could never install an update, so it does not offer one: it
// does not even ask the server, and goes to the connect screen.
TEST(UpdateEndToEnd, KeylessBuildOffersNoUpdate) {
    e2e::TempFolder served;
    write_file(served.path() / "version", NEWER + "\n");
    desktop::testing::UpdateServer server({"--serve", served.path().string()});
    ui::testing::XServer x;
    e2e::TavruneClient client(x, e2e::ClientOptions()
                                     .with_settings(e2e::basic_settings("alice", "127.0.0.1:9"))
                                     .with_update_server(server.base_url(), server.ca_file(), ""));

    const auto form = client.wait_for_connect_screen();
    ASSERT_TRUE(form) << client.log_text();
    EXPECT_FALSE(has_window(*form, "Update available"));
    // The log reaches its file within a second of the screen.
    const bool off = client.wait_for_log("Updates are off: this build has no update key");
    const std::string log = client.log_text();
    if (log.find("Checking for updates") != std::string::npos) {
        GTEST_SKIP() << "this build has an update key of its own";
    }
    EXPECT_TRUE(off) << log;
    EXPECT_EQ(log.find("Update available"), std::string::npos);
}

// A client built as a release of a version of its own: once installed, the server's answer
// with that same version offers nothing, a newer one is offered over it, and the About panel
// names it.
TEST(UpdateEndToEnd, AReleaseBuiltWithItsOwnVersionDoesNotOfferItAgain) {
    const std::string own = OWN_RELEASE_VERSION;
    struct Case {
        std::string served;
        std::string log_line;
    };
    const Case cases[] = {
        {own, "Client is up to date (" + own + ")"},
        {"0.4.3", "Update available: " + own + " → 0.4.3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.served);
        e2e::TempFolder root;
        fs::create_directories(root.path() / "program");
        fs::create_directories(root.path() / "served");
        const fs::path program = root.path() / "program" / "tavrune";
        fs::copy_file(e2e::binary("tavrune-own-release"), program);
        write_file(root.path() / "served" / "version", c.served + "\n");
        desktop::testing::UpdateServer server({"--serve", (root.path() / "served").string()});
        ui::testing::XServer x;
        e2e::TavruneClient client(
            x, e2e::ClientOptions()
                   .with_program(program)
                   .with_settings(e2e::basic_settings("alice", "127.0.0.1:9"))
                   .with_update_server(server.base_url(), server.ca_file(), std::string(64, 'a')));

        EXPECT_TRUE(client.wait_for_log(c.log_line)) << client.log_text();
        if (c.served != own) {
            const auto offered = client.wait_until(
                [](const auto& dump) { return has_window(dump, "Update available"); });
            ASSERT_TRUE(offered) << client.log_text();
            EXPECT_TRUE(contains(*offered, "Your version: " + own)) << offered->dump(1);
            continue;
        }
        const auto form = client.wait_for_connect_screen();
        ASSERT_TRUE(form) << client.log_text();
        EXPECT_FALSE(has_window(*form, "Update available"));
        ASSERT_TRUE(client.click_label("Settings"));
        ASSERT_TRUE(client.click_label("About"));
        EXPECT_TRUE(client.wait_until([&](const auto& dump) {
            return contains(dump, "\"tavrune v" + own + "\"");
        })) << client.last_dump().dump(1);
    }
}

// A hostile update server announces a later version and serves the signed archive of the next
// one under that name: the client refuses it with the signature error, keeps its own file and
// leaves no archive behind.
TEST(UpdateEndToEnd, ReleaseReplayedAsANewerVersionIsRefused) {
    UpdateFolders folders;
    const auto& [root, program, served, key] = folders;
    const fs::path released = root.path() / ARCHIVE;
    desktop::testing::make_zip(released, {{"tavrune", "the " + NEWER + " client"}});
    key.sign(released);
    const std::string later = desktop::testing::next_major_version();
    const std::string replayed = desktop::testing::archive_of(later);
    fs::copy_file(released, served / replayed);
    fs::copy_file(released.string() + ".sig", served / (replayed + ".sig"));
    write_file(served / "version", later + "\n");
    desktop::testing::UpdateServer server({"--serve", served.string()});

    ui::testing::XServer x;
    e2e::TavruneClient client(
        x, e2e::ClientOptions()
               .with_program(program / "tavrune")
               .with_settings(e2e::basic_settings("alice", "127.0.0.1:9"))
               .with_update_server(server.base_url(), server.ca_file(), key.public_hex));
    ASSERT_TRUE(accept_offer(client)) << client.log_text();

    const std::string refusal =
        "Update signature check failed: the signature does not match the update key";
    const auto failed = client.wait_until([&](const auto& dump) {
        return has_window(dump, "Update failed") && contains(dump, refusal);
    });
    ASSERT_TRUE(failed) << client.log_text();
    ASSERT_TRUE(client.wait_until_painted("Update failed"));
    client.screenshot("replay-refused");
    // The dialog can be up before the log line reaches its file.
    EXPECT_TRUE(client.wait_for_log(refusal)) << client.log_text();
    EXPECT_EQ(read_file(program / "tavrune"), read_file(e2e::binary("tavrune")));
    EXPECT_FALSE(fs::exists(program / replayed));
    EXPECT_FALSE(fs::exists(program / (replayed + ".sig")));
}

// Every file below `folder` with its bytes, and every folder (with a '/').
std::map<std::string, std::string> contents_of(const fs::path& folder) {
    std::map<std::string, std::string> contents;
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
        const std::string name = fs::relative(item.path(), folder).string();
        contents[item.is_directory() ? name + "/" : name] =
            item.is_directory() ? "" : read_file(item.path());
    }
    return contents;
}

// The client's download folder beside the program is a link to the user's home, whose
// subfolders hold files named `record`: the download fails before it looks inside, the failed
// dialog says why, and nothing in the home is removed, also when the user tries again.
TEST(UpdateEndToEnd, ALinkedDownloadFolderIsRefusedAndNothingBehindItRemoved) {
    UpdateFolders folders;
    const auto& [root, program, served, key] = folders;
    desktop::testing::make_zip(served / ARCHIVE, {{"tavrune", "new client"}});
    key.sign(served / ARCHIVE);
    write_file(served / "version", NEWER + "\n");
    desktop::testing::UpdateServer server({"--serve", served.string()});
    const fs::path home = root.path() / "home";
    fs::create_directories(home / "notes");
    fs::create_directories(home / "mixes");
    write_file(home / "notes" / "record", "the user's notes");
    write_file(home / "mixes" / "record", "a recording");
    const fs::path link = program / ".tavrune-update-download";
    fs::create_directory_symlink(home, link);
    const auto before = contents_of(home);

    const std::string error =
        "Failed to create .tavrune-update-download: it is a link, not a folder";
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        ui::testing::XServer x;
        e2e::TavruneClient client(
            x, e2e::ClientOptions()
                   .with_program(program / "tavrune")
                   .with_update_server(server.base_url(), server.ca_file(), key.public_hex));
        ASSERT_TRUE(accept_offer(client)) << client.log_text();
        const auto failed =
            client.wait_until([&](const auto& dump) { return has_window(dump, "Update failed"); });
        ASSERT_TRUE(failed) << client.last_dump().dump(1) << client.log_text();
        EXPECT_EQ(contents_of(home), before);
        EXPECT_TRUE(e2e::TavruneClient::find_widget(*failed, error)) << failed->dump(1);
        ASSERT_TRUE(client.wait_until_painted("Update failed"));
        client.screenshot("linked-download-folder");
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
    }
}

TEST(UpdateEndToEnd, ADownloadThatCannotStartIsReportedAsFailed) {
    UpdateFolders folders;
    const auto& [root, program, served, key] = folders;
    write_file(served / "version", NEWER + "\n");
    desktop::testing::UpdateServer server({"--serve", served.string()});

    ui::testing::XServer x;
    e2e::TavruneClient client(
        x, e2e::ClientOptions()
               .with_program(program / "tavrune")
               .with_settings(e2e::basic_settings("alice", "127.0.0.1:9"))
               .with_update_server(server.base_url(), server.ca_file(), key.public_hex)
               .with_variable("TAVRUNE_FAIL_WORKER_START", "download-update"));
    ASSERT_TRUE(accept_offer(client)) << client.log_text();

    // The dialog's one line holds the reason; the log names the thread.
    const auto failed = client.wait_until([&](const auto& dump) {
        return has_window(dump, "Update failed") &&
               contains(dump, "Failed to start the download: Resource temporarily unavailable");
    });
    ASSERT_TRUE(failed) << client.last_dump().dump(1) << client.log_text();
    EXPECT_TRUE(client.wait_for_log("cannot start the download-update thread"))
        << client.log_text();
    EXPECT_EQ(client.log_text().find("Downloading "), std::string::npos) << client.log_text();
    EXPECT_TRUE(client.running());
}

}  // namespace
