/*
 * Runs the update flow inside a real App, from an accepted offer to the ready, failed and
 * cancelled outcomes, with downloads served by a local test server. The tests click the dialogs'
 * buttons; run_until takes the messages that the windows and the download thread queue and hands
 * them to handle_ui_message, which changes the App that the tests then inspect. The message queue
 * and the environment are shared by the whole process, so the fixture empties the queue and unsets
 * the update variables after a test. A test has to put its archive in place and call use_server
 * before accept_update, because accepting starts the download.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <FL/Fl.H>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "desktop/app.hpp"
#include "desktop/dialogs.hpp"
#include "desktop/download_window.hpp"
#include "desktop/loop.hpp"
#include "desktop/main_window.hpp"
#include "desktop/update/relaunch.hpp"
#include "desktop/update/signature.hpp"
#include "i18n/i18n.hpp"
#include "test_support/log_capture.hpp"
#include "test_versions.hpp"
#include "ui/testing/find.hpp"
#include "ui/testing/input.hpp"
#include "ui/testing/pixels.hpp"
#include "ui/testing/pump.hpp"
#include "update_archives.hpp"
#include "update_server.hpp"
#include "version/download_record.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;

const std::string NEWER = testing::next_patch_version();
// Has to match the name that serve() spells out by hand, since program_archive() looks for the
// download under this one.
const std::string ARCHIVE = testing::archive_of(NEWER);

// The App with its workers' ends held here, working in a folder of its own that stands for
// the program folder; the update server's address comes from the environment as in a run.
class UpdateFlowTest : public ::testing::Test {
  protected:
    UpdateFlowTest() : channels_(client::make_worker_channels()), app_(channels_) {}
    void SetUp() override {
        // The process id keeps two runs on one machine apart; a folder left by an earlier process
        // with the same id is cleared before use.
        root_ = fs::temp_directory_path() / ("update-flow-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "served");
        fs::create_directories(root_ / "program");
        // Settings go below the test's own folder, so a run neither reads nor changes those of the
        // person running it.
        setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        // The client's own file, as main would have captured it at start-up.
        testing::write_file(root_ / "program" / "tavrune", "old client");
        // The link lies outside the program folder and points into it. Downloads are expected in
        // root_/program, so the folder has to come from the link's target and not from where the
        // link itself lies.
        fs::create_symlink(root_ / "program" / "tavrune", root_ / "exe");
        update::capture_executable_path(root_ / "exe");
        // A new key pair for the test. Its public half goes into the environment below, so what
        // serve() signs is accepted as a release.
        key_ = testing::SigningKey::make(root_, "release");
        ::setenv("TAVRUNE_UPDATE_KEY", key_.public_hex.c_str(), 1);
        // The tests find buttons and windows by their English texts.
        i18n::init("en");
        // No wake callback is needed, because run_until polls the queue. The call after it drops
        // what an earlier test left there.
        set_ui_message_wake({});
        take_ui_messages();
    }
    // The screenshot comes first, while the windows of a failed test are still open. The queue is
    // emptied last, after the toolkit has worked off the closing of the windows, so messages from
    // that are dropped too.
    void TearDown() override {
        ui::testing::screenshot_if_failed();
        app_.update_window.reset();
        app_.splash_window.reset();
        ui::testing::pump_until_idle();
        take_ui_messages();
        unsetenv("TAVRUNE_UPDATE_URL");
        unsetenv("TAVRUNE_UPDATE_CA");
        unsetenv("TAVRUNE_UPDATE_KEY");
        fs::remove_all(root_);
    }

    // The archive for `version` with the trusted key's signature.
    void serve(const std::string& version, const std::string& bytes) {
        // sign() gets just the path, so the bytes have to be on disk before it is called.
        const fs::path archive = root_ / "served" / ("tavrune-v" + version + "-linux-x64.zip");
        testing::write_file(archive, bytes);
        key_.sign(archive);
    }
    // Takes a running server, whose address and certificate file go into the environment. The
    // server object has to live until the download is over.
    void use_server(const testing::UpdateServer& server) {
        setenv("TAVRUNE_UPDATE_URL", server.base_url().c_str(), 1);
        setenv("TAVRUNE_UPDATE_CA", server.ca_file().c_str(), 1);
    }
    // Handles what the windows and the download thread post, as the main loop does.
    template <class Done>
    bool run_until(Done done) {
        // The queue is drained before done() is asked, so the condition sees the App after the
        // messages were handled. After 20 seconds without success the result is false, which is
        // why callers wrap it in ASSERT_TRUE.
        return ui::testing::pump_until(
            [&] {
                for (UiMessage& message : take_ui_messages()) {
                    // The tag is read before the message is moved into the handler. The banner is
                    // copied straight after handling, because a test that looked later could find
                    // it already cleared.
                    const bool error = message.tag() == UiMessage::ShowError::tag;
                    handle_ui_message(app_, std::move(message));
                    if (error) {
                        banners_.push_back(banner());
                    }
                }
                return done();
            },
            std::chrono::milliseconds(20000));
    }
    fs::path program_archive() const { return root_ / "program" / ARCHIVE; }
    std::string banner() const { return app_.error_banner ? app_.error_banner->label() : ""; }
    // The downloading, ready and failed windows take turns in the one update_window slot, so the
    // title is what tells the stages apart.
    bool update_window_titled(const char* title) const {
        return app_.update_window && app_.update_window->visible() &&
               std::string(app_.update_window->label()) == title;
    }
    // A visible main window is not enough: both update slots must be empty too, which shows that
    // the flow has let go of its windows.
    bool connect_screen_shown() const {
        return !app_.update_window && !app_.splash_window && app_.main_window &&
               app_.main_window->visible();
    }
    // The update-available dialog's "Update now", as after a version check.
    void accept_update(const std::string& version) {
        // The splash window has to be in its slot before VersionChecked arrives, as at a start.
        // Pumping then lets the offer appear, so that there is a button to click.
        app_.splash_window = show_splash();
        handle_ui_message(app_, UiMessage::VersionChecked{version});
        ui::testing::pump_until_idle();
        ui::testing::click(ui::testing::widget_labelled("Update now"));
    }

    fs::path root_;
    testing::SigningKey key_;
    // The banner's text right after each ShowError.
    std::vector<std::string> banners_;
    // Declared before app_, because members are built in this order and app_ takes the channels in
    // its constructor.
    client::WorkerChannels channels_;
    App app_;
};

TEST_F(UpdateFlowTest, FinishedDownloadLeadsToTheReadyDialog) {
    // 70000 times the same letter is no zip, which is enough here: the archive is downloaded and
    // checked against its signature but not installed.
    serve(NEWER, std::string(70000, 'z'));
    testing::UpdateServer server({"--serve", (root_ / "served").string()});
    use_server(server);

    accept_update(NEWER);
    ASSERT_TRUE(run_until([&] { return update_window_titled("Update ready"); }));
    EXPECT_FALSE(app_.splash_window) << "the update-available dialog is released";
    // The dialog names the full path of the archive, on one widget.
    EXPECT_EQ(ui::testing::find_by_label(program_archive().string()).size(), 1U);
    EXPECT_TRUE(fs::exists(root_ / "program" / ARCHIVE));

    // Declined, the archive and its signature do not stay in the program folder.
    ui::testing::click(ui::testing::widget_labelled("Not now"));
    // Declining closes the dialog and removes the files, and both are done by the time the connect
    // screen is seen.
    ASSERT_TRUE(run_until([&] { return connect_screen_shown(); }));
    EXPECT_FALSE(fs::exists(program_archive()));
    EXPECT_FALSE(fs::exists(update::signature_path(program_archive())));
}

TEST_F(UpdateFlowTest, FailedDownloadShowsItsErrorAndContinueLeadsToTheConnectScreen) {
    // Nothing was put into the served folder, so the request for the archive is answered with 404.
    testing::UpdateServer server({"--serve", (root_ / "served").string()});
    use_server(server);

    // The version comes with a leading "v" here, unlike in the other tests.
    accept_update("v" + NEWER);
    ASSERT_TRUE(run_until([&] { return update_window_titled("Update failed"); }));
    EXPECT_EQ(ui::testing::find_by_label("Download request failed: HTTP status 404").size(), 1U);
    ui::testing::click(ui::testing::widget_labelled("Continue"));
    ASSERT_TRUE(run_until([&] { return connect_screen_shown(); }));
}

TEST_F(UpdateFlowTest, CancelDeletesThePartialFileAndShowsNoFailure) {
    serve(NEWER, std::string(200000, 'z'));
    // The server stops after 40000 of the 200000 bytes, so the download cannot finish before
    // Cancel is clicked, however fast the machine is.
    testing::UpdateServer server(
        {"--serve", (root_ / "served").string(), "--stall-after", "40000"});
    use_server(server);
    const fs::path archive = program_archive();
    const fs::path downloads = root_ / "program" / ".tavrune-update-download";
    // While it is incomplete, the file has a hidden name in a folder named after the process id,
    // below the download folder.
    const fs::path part =
        downloads / std::to_string(::getpid()) / ("." + ARCHIVE + ".tavrune-part");

    accept_update(NEWER);
    ASSERT_TRUE(run_until([&] {
        // With an error code file_size does not throw for a missing file but returns the largest
        // value, which is not 40000, so the wait goes on until the part file is there.
        std::error_code ignored;
        return update_window_titled("Downloading update") && fs::file_size(part, ignored) == 40000;
    }));
    // The slot can hold other kinds of window, for which the cast gives null. The cast is needed
    // to reach the Cancel button and the state.
    auto* window = dynamic_cast<DownloadWindow*>(app_.update_window.get());
    ASSERT_NE(window, nullptr);
    // A copy of the pointer, so the state outlives the window and its holders can be counted
    // below.
    const std::shared_ptr<DownloadState> state = window->state;
    ui::testing::click(*window->cancel);
    ASSERT_TRUE(run_until([&] { return connect_screen_shown(); }));
    // The download thread ends on its own once it sees the flag; it leaves nothing behind
    // and posts nothing. The state stays held here and by the App.
    ASSERT_TRUE(run_until([&] {
        // A count of 2 means this copy and the App's. While the download thread still holds the
        // state the count is higher, so reaching 2 shows that the thread has let go.
        return state.use_count() == 2 && !fs::exists(part) && !fs::exists(archive) &&
               !fs::exists(downloads);
    }));
    EXPECT_TRUE(take_ui_messages().empty());
    EXPECT_FALSE(app_.update_window);
}

// One way for an installation to fail, with the banner expected after the first and the second
// click and whether the archive is still there afterwards.
struct InstallFailure {
    const char* name;
    bool change_after_download;
    std::string archive;
    const char* banner_start;
    const char* retry_banner_start;  // the second click's
    bool archive_kept;
};

// The ready dialog stays after a failed installation, and the next click tries again.
TEST_F(UpdateFlowTest, FailedInstallationShowsTheBannerAndRetries) {
    // The empty file is signed as it is, so it passes the signature check and fails as a zip. In
    // the second case the signature belongs to "not a zip", while the file holds "changed" by the
    // time of the click, so the check fails before the zip is read.
    const InstallFailure cases[] = {
        {"empty archive", false, "", "Failed to read zip: ", "Failed to read zip: ", true},
        // Written over after the download: the bytes are no longer the client's, and stay.
        {"changed after the download", true, "not a zip",
         "Update signature check failed: ", "Update signature check failed: ", true},
    };
    for (const InstallFailure& c : cases) {
        SCOPED_TRACE(c.name);
        serve(NEWER, c.archive);
        testing::UpdateServer server({"--serve", (root_ / "served").string()});
        use_server(server);
        accept_update(NEWER);
        ASSERT_TRUE(run_until([&] { return update_window_titled("Update ready"); }));
        // Done only once the ready dialog is up, so the download itself saw matching bytes and
        // signature.
        if (c.change_after_download) {
            testing::write_file(program_archive(), "changed");
        }
        for (int attempt = 0; attempt < 2; ++attempt) {
            SCOPED_TRACE(attempt);
            // Without this the second attempt's wait would end at once on the first attempt's
            // banner. The log capture is new for each attempt for the same reason: its count of 1
            // covers one click.
            banners_.clear();
            test_support::LogCapture log({"tavrune::ui::update"});
            // FLTK shows "&&" in a label as a single "&"; the lookup uses the raw label.
            ui::testing::click(ui::testing::widget_labelled("Install && Restart"));
            ASSERT_TRUE(run_until([&] { return !banners_.empty(); }));
            // Shown for a few seconds, and kept in the log.
            EXPECT_EQ(log.count_starting_with("error Update installation failed: " + banners_[0]),
                      1U);
            EXPECT_TRUE(
                banners_[0].starts_with(attempt == 0 ? c.banner_start : c.retry_banner_start))
                << banners_[0];
            EXPECT_TRUE(update_window_titled("Update ready"));
            EXPECT_EQ(fs::exists(program_archive()), c.archive_kept);
            // A failed attempt leaves the installed program as it was.
            EXPECT_EQ(testing::read_file(root_ / "program" / "tavrune"), "old client");
        }
        ui::testing::save_png(ui::testing::read_screen(), ui::testing::artifact_name("banner"));
        ui::testing::click(ui::testing::widget_labelled("Not now"));
        ASSERT_TRUE(run_until([&] { return connect_screen_shown(); }));
        // The next case downloads under the same name, so the place has to be free. remove() just
        // returns false when the file is already gone.
        fs::remove(program_archive());
    }
}

// A second message after the slot was emptied shows nothing.
TEST_F(UpdateFlowTest, OutcomesAfterTheWindowIsGoneShowNothing) {
    // Handed straight to the handler with no download started, so the update slot is empty
    // throughout.
    handle_ui_message(app_, UiMessage::DownloadFinished{"/x.zip"});
    handle_ui_message(app_, UiMessage::DownloadFailed{"Read error: x"});
    EXPECT_FALSE(app_.update_window);
}

// A download that finished after its window was cancelled leaves no archive behind, wherever
// it went; a release of the same name put there by hand stays.
TEST_F(UpdateFlowTest, ArchiveFinishedAfterTheCancelIsRemoved) {
    const std::string name = ARCHIVE;
    for (const bool by_hand : {false, true}) {
        SCOPED_TRACE(by_hand ? "beside the user's release" : "under its own name");
        auto record = DownloadRecord::create(root_ / "program");
        ASSERT_TRUE(record) << record.error().message;
        // With the user's file on the plain name in the program folder, the client's download lies
        // in its own folder; otherwise it lies beside the program.
        const auto place =
            by_hand ? DownloadRecord::Place::OwnFolder : DownloadRecord::Place::BesideTheProgram;
        const fs::path archive = record->path(place, name);
        for (const auto& [file, bytes] :
             {std::pair{archive, "archive"},
              std::pair{update::signature_path(archive), "signature"}}) {
            testing::write_file(file, bytes);
            // The record is given an open descriptor along with the name, so the file has to be
            // written first. The descriptor is closed at the end of each round.
            const update::UniqueFd written(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_EQ(record->add(place, file.filename().string(), written.get()), 0);
        }
        // These have the names of a download but were not added to the record, so a clean-up that
        // went by name would delete them.
        if (by_hand) {
            testing::write_file(program_archive(), "the user's");
            testing::write_file(update::signature_path(program_archive()), "its signature");
        }
        testing::write_file(root_ / "program" / "notes.zip", "kept");
        auto state = std::make_shared<DownloadState>();
        // The record is moved out here, which is why the archive's path was worked out from it
        // earlier.
        state->placed({archive, std::make_shared<DownloadRecord>(std::move(record).value())});
        // The App holds a download but no window, as it does after a cancel.
        app_.update_download = UpdateDownload{state};

        handle_ui_message(app_, UiMessage::DownloadFinished{archive.string()});

        EXPECT_FALSE(app_.update_window);
        EXPECT_FALSE(fs::exists(archive));
        EXPECT_FALSE(fs::exists(update::signature_path(archive)));
        EXPECT_FALSE(fs::exists(root_ / "program" / ".tavrune-update-download"));
        EXPECT_TRUE(fs::exists(root_ / "program" / "notes.zip"));
        if (by_hand) {
            EXPECT_EQ(testing::read_file(program_archive()), "the user's");
            EXPECT_EQ(testing::read_file(update::signature_path(program_archive())),
                      "its signature");
        }
    }
}

// Skipping an offer leaves the archives in the program folder alone: the client downloaded
// none of them, whatever their names say.
TEST_F(UpdateFlowTest, DecliningKeepsArchivesTheClientDidNotDownload) {
    // The offer below is for the same version as the file left here, so the file's name matches
    // the declined update exactly.
    const std::string later = testing::next_minor_version();
    const fs::path left = root_ / "program" / testing::archive_of(later);
    testing::write_file(left, "the user's");
    testing::write_file(update::signature_path(left), "signature");
    testing::UpdateServer server({"--serve", (root_ / "served").string()});
    use_server(server);
    // Captured from before the offer is shown, so the check at the end covers the whole flow.
    test_support::LogCapture log({"tavrune::ui::update"});

    app_.splash_window = show_splash();
    handle_ui_message(app_, UiMessage::VersionChecked{later});
    ui::testing::pump_until_idle();
    ui::testing::click(ui::testing::widget_labelled("Skip"));
    ASSERT_TRUE(run_until([&] { return connect_screen_shown(); }));

    EXPECT_EQ(testing::read_file(left), "the user's");
    EXPECT_EQ(testing::read_file(update::signature_path(left)), "signature");
    EXPECT_FALSE(log.contains("info Removed the downloaded update " + left.string()));
}

}  // namespace
}  // namespace desktop
