#include <gtest/gtest.h>
#include <unistd.h>

#include <FL/Fl.H>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "desktop/app.hpp"
#include "desktop/dialogs.hpp"
#include "desktop/download_window.hpp"
#include "desktop/loop.hpp"
#include "desktop/main_window.hpp"
#include "i18n/i18n.hpp"
#include "ui/testing/find.hpp"
#include "ui/testing/input.hpp"
#include "ui/testing/pixels.hpp"
#include "ui/testing/pump.hpp"
#include "update_server.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;

// The App with its workers' ends held here, working in a folder of its own that stands for
// the program folder; the update server's address comes from the environment as in a run.
class UpdateFlowTest : public ::testing::Test {
  protected:
    UpdateFlowTest() : channels_(client::make_worker_channels()), app_(channels_) {}
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("update-flow-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "served");
        fs::create_directories(root_ / "program");
        setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        previous_dir_ = fs::current_path();
        fs::current_path(root_ / "program");
        i18n::init("en");
        set_ui_message_wake({});
        take_ui_messages();
    }
    void TearDown() override {
        ui::testing::screenshot_if_failed();
        app_.update_window.reset();
        app_.splash_window.reset();
        app_.main_window.reset();
        ui::testing::pump_until_idle();
        take_ui_messages();
        fs::current_path(previous_dir_);
        unsetenv("TAVRUNE_UPDATE_URL");
        unsetenv("TAVRUNE_UPDATE_CA");
        fs::remove_all(root_);
    }

    void serve(const std::string& name, const std::string& bytes) {
        std::ofstream(root_ / "served" / name, std::ios::binary) << bytes;
    }
    void use_server(const testing::UpdateServer& server) {
        setenv("TAVRUNE_UPDATE_URL", server.base_url().c_str(), 1);
        setenv("TAVRUNE_UPDATE_CA", server.ca_file().c_str(), 1);
    }
    // Handles what the windows and the download thread post, as the main loop does.
    template <class Done>
    bool run_until(Done done) {
        return ui::testing::pump_until(
            [&] {
                for (UiMessage& message : take_ui_messages()) {
                    handle_ui_message(app_, std::move(message));
                }
                return done();
            },
            std::chrono::milliseconds(20000));
    }
    bool update_window_titled(const char* title) const {
        return app_.update_window && app_.update_window->visible() &&
               std::string(app_.update_window->label()) == title;
    }
    bool connect_screen_shown() const {
        return !app_.update_window && !app_.splash_window && app_.main_window &&
               app_.main_window->visible();
    }
    // The update-available dialog's "Update now", as after a version check.
    void accept_update(const std::string& version) {
        app_.splash_window = show_splash();
        handle_ui_message(app_, UiMessage::VersionChecked{version});
        ui::testing::pump_until_idle();
        ui::testing::click(ui::testing::widget_labelled("Update now"));
    }

    fs::path root_;
    fs::path previous_dir_;
    client::WorkerChannels channels_;
    App app_;
};

TEST_F(UpdateFlowTest, FinishedDownloadLeadsToTheReadyDialog) {
    serve("tavrune-v0.1.37-linux-x64.zip", std::string(70000, 'z'));
    serve("tavrune-v0.1.37-linux-x64.zip.sig", std::string(128, '0'));
    testing::UpdateServer server({"--serve", (root_ / "served").string()});
    use_server(server);

    accept_update("0.1.37");
    ASSERT_TRUE(run_until([&] { return update_window_titled("Update ready"); }));
    EXPECT_FALSE(app_.splash_window) << "the update-available dialog is released";
    EXPECT_EQ(ui::testing::find_by_label("./tavrune-v0.1.37-linux-x64.zip").size(), 1U);
    EXPECT_TRUE(fs::exists(root_ / "program" / "tavrune-v0.1.37-linux-x64.zip"));

    ui::testing::click(ui::testing::widget_labelled("Not now"));
    ASSERT_TRUE(run_until([&] { return connect_screen_shown(); }));
}

TEST_F(UpdateFlowTest, FailedDownloadShowsItsErrorAndContinueLeadsToTheConnectScreen) {
    testing::UpdateServer server({"--serve", (root_ / "served").string()});
    use_server(server);

    accept_update("v0.1.37");
    ASSERT_TRUE(run_until([&] { return update_window_titled("Update failed"); }));
    EXPECT_EQ(ui::testing::find_by_label("Download request failed: HTTP status 404").size(), 1U);
    ui::testing::click(ui::testing::widget_labelled("Continue"));
    ASSERT_TRUE(run_until([&] { return connect_screen_shown(); }));
}

TEST_F(UpdateFlowTest, CancelDeletesThePartialFileAndShowsNoFailure) {
    serve("tavrune-v0.1.37-linux-x64.zip", std::string(200000, 'z'));
    testing::UpdateServer server(
        {"--serve", (root_ / "served").string(), "--stall-after", "40000"});
    use_server(server);
    const fs::path archive = root_ / "program" / "tavrune-v0.1.37-linux-x64.zip";

    accept_update("0.1.37");
    ASSERT_TRUE(run_until([&] {
        std::error_code ignored;
        return update_window_titled("Downloading update") &&
               fs::file_size(archive, ignored) == 40000;
    }));
    auto* window = dynamic_cast<DownloadWindow*>(app_.update_window.get());
    ASSERT_NE(window, nullptr);
    const std::shared_ptr<DownloadState> state = window->state;
    ui::testing::click(*window->cancel);
    ASSERT_TRUE(run_until([&] { return connect_screen_shown(); }));
    // The download thread ends on its own once it sees the flag; it leaves nothing behind
    // and posts nothing.
    ASSERT_TRUE(run_until([&] { return state.use_count() == 1 && !fs::exists(archive); }));
    EXPECT_TRUE(take_ui_messages().empty());
    EXPECT_FALSE(app_.update_window);
}

// A second message after the slot was emptied shows nothing.
TEST_F(UpdateFlowTest, OutcomesAfterTheWindowIsGoneShowNothing) {
    handle_ui_message(app_, UiMessage::DownloadFinished{"/x.zip"});
    handle_ui_message(app_, UiMessage::DownloadFailed{"Read error: x"});
    EXPECT_FALSE(app_.update_window);
}

}  // namespace
}  // namespace desktop
