/*
 * Shows the download, failed and ready windows by themselves on an X display and checks what they
 * draw and which messages they post. Clicks, keys and close requests go in, and take_posted or
 * posted_tags reads the queue; reading empties it, so a check covers what was posted since the one
 * before. No App handles the messages, so a window stays open after its button is clicked and can
 * post again. Download progress travels through a shared DownloadState that the window looks at
 * from a timer, so the tests wait for the label to change before they read pixels.
 */
#include <gtest/gtest.h>

#include <FL/Fl.H>
#include <FL/x.H>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop/dialogs.hpp"
#include "desktop/download_window.hpp"
#include "desktop/ui_message.hpp"
#include "i18n/i18n.hpp"
#include "test_support/temp_folder.hpp"
#include "test_versions.hpp"
#include "ui/testing/close_request.hpp"
#include "ui/testing/find.hpp"
#include "ui/testing/input.hpp"
#include "ui/testing/pixels.hpp"
#include "ui/testing/pump.hpp"
#include "ui/widgets/palette.hpp"
#include "update_archives.hpp"
#include "update_server.hpp"

namespace desktop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace palette = ui::widgets::palette;
using ui::testing::pump_until;
using ui::testing::pump_until_idle;

// What the windows posted; a ClearError from an earlier test's banner timer may come too.
std::vector<UiMessage> take_posted() {
    std::vector<UiMessage> posted = take_ui_messages();
    std::erase_if(posted, [](const UiMessage& m) { return m.tag() == UiMessage::ClearError::tag; });
    return posted;
}

// Tags in the order of posting, so one comparison checks the kind, the number and the order of the
// messages.
std::vector<std::size_t> posted_tags() {
    std::vector<std::size_t> tags;
    for (const UiMessage& message : take_posted()) {
        tags.push_back(message.tag());
    }
    return tags;
}

std::string display_name() {
    // Names the connection FLTK has opened, so fl_display must be set, which SetUp sees to.
    return DisplayString(fl_display);
}

// Focus follows the pointer without a window manager: the keys reach the window under it.
void press_escape_over(const Fl_Window& window) {
    // A point just inside the top left corner; for a top-level window x() and y() are screen
    // coordinates.
    ui::testing::move_to({window.x() + 10, window.y() + 10});
    ui::testing::key_combo("Escape");
}

class UpdateWindowsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // FLTK would open the display only when it first needs it, but display_name() uses the
        // connection directly.
        fl_open_display();
        i18n::init("en");
        set_ui_message_wake({});
        take_ui_messages();
    }
    void TearDown() override {
        ui::testing::screenshot_if_failed();
        pump_until_idle();
        take_ui_messages();
        i18n::init("en");
    }
};

// Columns of the bar's inner row that hold `colour`, from its left end.
int filled_columns(const Fl_Widget& bar, unsigned colour) {
    const Fl_Window& window = *bar.window();
    const auto image = ui::testing::read_window(window);
    // The middle row, without 2 px at either end: a bar 400 px wide gives 396 columns. Matching
    // pixels are counted wherever they lie in the row.
    const int row = bar.y() + bar.h() / 2;
    int count = 0;
    for (int x = bar.x() + 2; x < bar.x() + bar.w() - 2; ++x) {
        // FLTK keeps a colour as 0xRRGGBB00 and the picture gives 0xRRGGBB, so the low byte is
        // shifted out before comparing.
        count += ui::testing::pixel_at(image, x, row) == (colour >> 8) ? 1 : 0;
    }
    return count;
}

TEST_F(UpdateWindowsTest, DownloadWindowFollowsTheSharedProgress) {
    auto state = std::make_shared<DownloadState>();
    auto window = show_download_window("0.1.37", state);
    // The first refresh comes 0.125 s later, inside the toolkit loop.
    EXPECT_STREQ(window->status->label(), "Starting download...");
    pump_until_idle();
    EXPECT_STREQ(window->label(), "Downloading update");
    EXPECT_EQ(window->w(), 450);
    EXPECT_EQ(window->h(), 250);
    EXPECT_EQ(ui::testing::find_by_label("Downloading update v0.1.37...").size(), 1U);
    EXPECT_EQ(window->bar->h(), 24);

    struct Step {
        float progress;
        const char* status;
        unsigned colour;
        int columns;  // of the inner width 396
    };
    // Text and bar are both cut down, not rounded: 0.25 of 396 is 99 columns, and 0.999 gives
    // 395.6, drawn as 395, with 99.9 % shown as 99 %. So neither looks complete before 1.0, where
    // the colour turns green as well.
    const Step steps[] = {
        {0.0F, "Downloading... 0%", palette::ACCENT_BLUE, 0},
        {0.25F, "Downloading... 25%", palette::ACCENT_BLUE, 99},
        {0.999F, "Downloading... 99%", palette::ACCENT_BLUE, 395},
        {1.0F, "Downloading... 100%", palette::SPEAKING_GREEN, 396},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.status);
        state->set_progress(step.progress);
        // set_progress changes only the state; the label follows at the window's next refresh.
        ASSERT_TRUE(
            pump_until([&] { return std::string(window->status->label()) == step.status; }));
        // The label changes before the bar is drawn again, so the redraw has to be let through
        // before the pixels are read.
        pump_until_idle();
        EXPECT_EQ(window->bar->w() - 4, 396);
        EXPECT_EQ(filled_columns(*window->bar, step.colour), step.columns);
    }
    ui::testing::save_png(ui::testing::read_window(*window), ui::testing::artifact_name());
    // Reaching 100 % posts nothing by itself; the outcome is posted from the download's side.
    EXPECT_TRUE(posted_tags().empty());
}

TEST_F(UpdateWindowsTest, DownloadWindowCancelsByButtonAndCloseRequestButNotEscape) {
    auto state = std::make_shared<DownloadState>();
    auto window = show_download_window("0.1.37", state);
    pump_until_idle();

    // FLTK closes a window on Escape by default, so staying open here is behaviour the window has
    // to provide.
    press_escape_over(*window);
    EXPECT_TRUE(window->visible());
    EXPECT_FALSE(state->cancelled());
    EXPECT_TRUE(posted_tags().empty());

    // Clicked twice because the window stays open: each click posts its message, and cancelling a
    // cancelled state changes nothing.
    ui::testing::click(*window->cancel);
    ui::testing::click(*window->cancel);
    EXPECT_TRUE(state->cancelled());
    EXPECT_EQ(posted_tags(), (std::vector<std::size_t>{UiMessage::DownloadCancelled::tag,
                                                       UiMessage::DownloadCancelled::tag}));
    EXPECT_TRUE(window->visible()) << "Cancel leaves the closing to the shell";

    // The first window has to go before the second opens, since the close request below finds its
    // window by a title both would share.
    window.reset();
    pump_until_idle();
    auto closed_state = std::make_shared<DownloadState>();
    auto closed = show_download_window("0.1.37", closed_state);
    pump_until_idle();
    // The request comes in as an X event, so the test waits for it to be handled. Unlike the
    // button, it hides the window itself.
    ASSERT_TRUE(ui::testing::send_close_request(display_name(), "Downloading update"));
    ASSERT_TRUE(pump_until([&] { return !closed->visible(); }));
    EXPECT_TRUE(closed_state->cancelled());
    EXPECT_EQ(posted_tags(), std::vector<std::size_t>{UiMessage::DownloadCancelled::tag});
}

// Without a Content-Length the bar stays empty at 0 % while the body trickles in, then turns
// full and green when the download ends.
TEST_F(UpdateWindowsTest, UnknownTotalShowsNothingUntilTheEnd) {
    const ::test_support::TempFolder folder("update-windows-");
    const fs::path& root = folder.path();
    fs::create_directories(root / "served");
    fs::create_directories(root / "program");
    const std::string newer = testing::next_patch_version();
    const fs::path served = root / "served" / testing::archive_of(newer);
    // Six reads' worth of data, so the download is still under way while the empty bar is checked.
    testing::write_file(served, std::string(6 * DOWNLOAD_READ_SIZE, 'x'));
    // The archive is signed with this key and the public half goes into the environment, both
    // before the download starts; the outcome expected at the end is a finished download.
    const auto key = testing::SigningKey::make(root, "release");
    key.sign(served);
    ::setenv("TAVRUNE_UPDATE_KEY", key.public_hex.c_str(), 1);
    testing::UpdateServer server({"--serve", (root / "served").string(), "--no-content-length",
                                  "--slow", std::to_string(DOWNLOAD_READ_SIZE) + ":0.8"});

    // The window gets the job's state and the thread a copy of the job, so both work on the same
    // DownloadState.
    DownloadJob job{server.source(), newer, root / "program"};
    auto window = show_download_window(newer, job.state);
    // A jthread joins when it is destroyed, so a failed ASSERT further down waits for the download
    // instead of ending the program. It is declared after the server, the window and the folder,
    // and so ends before they go.
    std::jthread download([job] { post_download_outcome(download_update(job)); });
    const fs::path archive = root / "program" / testing::archive_of(newer);
    // The trickle leaves seconds between reads, so a loaded machine's loop still sees one.
    ASSERT_TRUE(pump_until(
        [&] {
            std::error_code ignored;
            return fs::file_size(archive, ignored) >= DOWNLOAD_READ_SIZE &&
                   std::string(window->status->label()) == "Downloading... 0%";
        },
        30s));
    // Neither colour is there: the bar is not partly filled and not finished either.
    EXPECT_EQ(filled_columns(*window->bar, palette::ACCENT_BLUE), 0);
    EXPECT_EQ(filled_columns(*window->bar, palette::SPEAKING_GREEN), 0);

    // The outcome is posted on the download thread, so after the join it is certain to be in the
    // queue when it is read below.
    download.join();
    ASSERT_TRUE(
        pump_until([&] { return std::string(window->status->label()) == "Downloading... 100%"; }));
    pump_until_idle();
    EXPECT_EQ(filled_columns(*window->bar, palette::SPEAKING_GREEN), window->bar->w() - 4);
    const auto posted = take_posted();
    ASSERT_EQ(posted.size(), 1U);
    EXPECT_EQ(posted[0].tag(), UiMessage::DownloadFinished::tag);
    ::unsetenv("TAVRUNE_UPDATE_KEY");
}

// One dialog to test. It is made by a function, so that it opens only when its turn comes and no
// two dialogs share the screen.
struct DialogCase {
    const char* name;
    std::function<std::unique_ptr<Fl_Window>()> show;
    const char* title;
    std::vector<const char*> texts;  // labels as FLTK holds them
    const char* button;              // its raw label
    std::size_t button_message;
};

TEST_F(UpdateWindowsTest, DialogsPostTheirMessagesRepeatedlyAndIgnoreEscape) {
    // In an FLTK label "@" starts a symbol and "&" marks a shortcut, so a literal one is written
    // twice. The path given with "t@vrune" must therefore be held as "t@@vrune", or the drawn path
    // would be garbled.
    const DialogCase cases[] = {
        {"failed-dialog",
         [] { return show_update_failed("Download request failed: HTTP status 404", nullptr); },
         "Update failed",
         {"The update could not be downloaded", "Download request failed: HTTP status 404"},
         "Continue",
         UiMessage::SkipUpdate::tag},
        {"ready",
         [] { return show_update_ready("/opt/t@vrune/tavrune-v0.1.37-linux-x64.zip", nullptr); },
         "Update ready",
         {"Update downloaded", "The update is ready. Tavrune restarts to install it.",
          "/opt/t@@vrune/tavrune-v0.1.37-linux-x64.zip", "Not now"},
         "Install && Restart",
         UiMessage::InstallUpdate::tag},
    };
    for (const DialogCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto dialog = c.show();
        pump_until_idle();
        EXPECT_STREQ(dialog->label(), c.title);
        for (const char* text : c.texts) {
            EXPECT_EQ(ui::testing::find_by_label(text).size(), 1U) << text;
        }
        Fl_Widget& button = ui::testing::widget_labelled(c.button);
        ui::testing::save_png(ui::testing::read_window(*dialog),
                              ui::testing::artifact_name(c.name));

        press_escape_over(*dialog);
        EXPECT_TRUE(dialog->visible());
        EXPECT_TRUE(posted_tags().empty());

        // Two clicks give two messages, since the dialog neither closes nor disables its button.
        ui::testing::click(button);
        ui::testing::click(button);
        EXPECT_EQ(posted_tags(), (std::vector<std::size_t>{c.button_message, c.button_message}));

        // Closing means skipping in both dialogs, also in the ready one, whose main button posts
        // InstallUpdate.
        ASSERT_TRUE(ui::testing::send_close_request(display_name(), c.title));
        ASSERT_TRUE(pump_until([&] { return !dialog->visible(); }));
        EXPECT_EQ(posted_tags(), std::vector<std::size_t>{UiMessage::SkipUpdate::tag});
    }
}

TEST_F(UpdateWindowsTest, InstallPostsTheArchivePathAndNotNowSkips) {
    auto dialog = show_update_ready("/tmp/a b/tavrune-v0.1.37-linux-x64.zip", nullptr);
    pump_until_idle();
    ui::testing::click(ui::testing::widget_labelled("Install && Restart"));
    ui::testing::click(ui::testing::widget_labelled("Not now"));
    const auto posted = take_posted();
    ASSERT_EQ(posted.size(), 2U);
    // The path, with its space, has to arrive unchanged. std::get throws if the message is of
    // another kind.
    EXPECT_EQ(std::get<UiMessage::InstallUpdate>(posted[0].payload).zip_path,
              "/tmp/a b/tavrune-v0.1.37-linux-x64.zip");
    EXPECT_EQ(posted[1].tag(), UiMessage::SkipUpdate::tag);
}

// A long error stays on its one 30-px row: nothing is drawn between it and the button row.
TEST_F(UpdateWindowsTest, LongErrorIsNotWrapped) {
    // The spaces between the runs of 40 letters are places where a wrapping label would break, so
    // wrapping would show up as drawing below the line.
    const std::string error = "Read error: " + std::string(40, 'x') + " " + std::string(40, 'y') +
                              " " + std::string(40, 'z');
    auto dialog = show_update_failed(error, nullptr);
    pump_until_idle();
    Fl_Widget& line = ui::testing::widget_labelled(error);
    EXPECT_EQ(line.h(), 30);
    Fl_Widget& button = ui::testing::widget_labelled("Continue");
    const auto image = ui::testing::read_window(*dialog);
    // Looks at the full width of the window, from the line's lower edge down to the top of the
    // button.
    for (int y = line.y() + line.h(); y < button.y(); ++y) {
        for (int x = 0; x < dialog->w(); ++x) {
            ASSERT_EQ(ui::testing::pixel_at(image, x, y), palette::WINDOW_BG >> 8)
                << "at " << x << "," << y;
        }
    }
}

// A path wider than its line stays inside the line's box, in the dialog's margins nothing is
// drawn, and the line still names the whole path for the install.
TEST_F(UpdateWindowsTest, AWidePathStaysInsideItsLine) {
    // The 60 wide letters make the path longer than the dialog can show on one line.
    const std::string path =
        "/home/" + std::string(60, 'm') + "/.tavrune-update-download/tavrune-v0.1.37-linux-x64.zip";
    auto dialog = show_update_ready(path, nullptr);
    pump_until_idle();
    // Found by the whole path, so the label itself was not shortened; only what is drawn is
    // limited.
    Fl_Widget& line = ui::testing::widget_labelled(path);
    const auto image = ui::testing::read_window(*dialog);
    ui::testing::save_png(image, ui::testing::artifact_name("wide-path"));
    bool drawn = false;
    for (int y = line.y(); y < line.y() + line.h(); ++y) {
        for (int x = 0; x < dialog->w(); ++x) {
            const bool background = ui::testing::pixel_at(image, x, y) == palette::WINDOW_BG >> 8;
            // Left and right of the line's box every pixel must be background; inside it one drawn
            // pixel is enough.
            if (x < line.x() || x >= line.x() + line.w()) {
                ASSERT_TRUE(background) << "at " << x << "," << y;
            }
            drawn |= !background;
        }
    }
    // Without this, a line that drew nothing at all would pass too.
    EXPECT_TRUE(drawn);
}

}  // namespace
}  // namespace desktop
