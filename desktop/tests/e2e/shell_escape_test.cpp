// Escape closes none of the shell's windows: not the main window, not the splash (the only
// window then, so closing it would end the program) and not the update-available dialog.

#include <gtest/gtest.h>

#include "support/tavrune_driver.hpp"
#include "test_versions.hpp"
#include "update_server.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::TavruneClient;
using Json = nlohmann::json;

// Presses Escape over the main window, the splash and the update dialog, each in a fresh client on
// its own X server, and judges by the widget dumps whether the window stayed. The splash and the
// main window share the title "tavrune", so windows are told apart by size as well: 400 x 200 is
// the splash, 1000 x 700 the main window. Each test first waits until its window is there, then
// sends the key, then looks for what may follow only if the window was not closed.
bool shows_window(const Json& dump, const std::string& title, int w, int h) {
    for (const auto& window : dump.value("windows", Json::array())) {
        if (window["title"] == title && window["w"] == w && window["h"] == h) {
            return true;
        }
    }
    return false;
}

// The title must be one that is present in this dump, since the result is dereferenced at once;
// both callers pass a dump that shows_window has just accepted.
ui::testing::Point centre_of_window(const Json& dump, const std::string& title) {
    const auto window = TavruneClient::find_window(dump, title);
    return TavruneClient::centre_of(*window);
}

TEST(ShellEscape, MainWindowStaysAndKeepsTakingInput) {
    ui::testing::XServer server;
    // The nickname starts empty, so the field holds exactly "bob" once the typing has arrived.
    TavruneClient client(
        server, e2e::ClientOptions().with_settings(e2e::basic_settings("", "127.0.0.1:9")));
    const auto form = client.wait_for_connect_screen();
    ASSERT_TRUE(form) << client.last_dump().dump(1);

    client.click(TavruneClient::centre_of(TavruneClient::find_by_type(*form, "Fl_Input").front()));
    client.key_combo("Escape");
    // Typed after the Escape: once it shows, the Escape has been handled.
    client.type_text("bob");
    const auto typed = client.wait_until([](const Json& dump) {
        const auto inputs = TavruneClient::find_by_type(dump, "Fl_Input");
        return !inputs.empty() && inputs.front()["value"] == "bob";
    });
    ASSERT_TRUE(typed) << client.last_dump().dump(1);
    EXPECT_TRUE(shows_window(*typed, "tavrune", 1000, 700));
    EXPECT_TRUE(client.running());
}

TEST(ShellEscape, SplashStaysUntilTheCheckEnds) {
    ui::testing::XServer server;
    // The update check gets no answer from this port, which keeps the splash up long enough to be
    // seen and to receive the key.
    e2e::SilentPort update_server;
    TavruneClient client(server, e2e::ClientOptions()
                                     .with_settings(e2e::basic_settings("alice", "127.0.0.1:9"))
                                     .with_update_url(update_server.url()));
    const auto splash =
        client.wait_until([](const Json& dump) { return shows_window(dump, "tavrune", 400, 200); });
    ASSERT_TRUE(splash) << client.last_dump().dump(1);

    // The pointer goes over the splash first, so that the key is sent to that window.
    client.move_to(centre_of_window(*splash, "tavrune"));
    client.key_combo("Escape");
    // Had the Escape closed the splash, the program would have ended without a window.
    EXPECT_TRUE(client.wait_for_connect_screen()) << client.last_dump().dump(1);
    EXPECT_TRUE(client.running());
}

TEST(ShellEscape, UpdateDialogStaysUntilSkipped) {
    // The server offers a version above the current one, so the check ends in the dialog and not
    // straight in the main window.
    desktop::testing::UpdateServer update_server(
        {"--body", desktop::testing::next_patch_version()});
    ui::testing::XServer server;
    TavruneClient client(server, e2e::ClientOptions()
                                     .with_settings(e2e::basic_settings("alice", "127.0.0.1:9"))
                                     .with_update_url(update_server.base_url())
                                     .with_variable("TAVRUNE_UPDATE_CA", update_server.ca_file()));
    const auto dialog = client.wait_until(
        [](const Json& dump) { return shows_window(dump, "Update available", 400, 200); });
    ASSERT_TRUE(dialog) << client.last_dump().dump(1) << client.log_text();
    EXPECT_TRUE(TavruneClient::find_widget(*dialog, "A new version is available"));
    EXPECT_TRUE(client.wait_until_painted("Update available"));
    client.screenshot("dialog");

    client.move_to(centre_of_window(*dialog, "Update available"));
    client.key_combo("Escape");
    const auto after_escape = client.dump();
    EXPECT_TRUE(shows_window(after_escape, "Update available", 400, 200));
    // The main window comes only after the dialog is left, so its absence is a second sign that
    // Escape did not act like Skip.
    EXPECT_FALSE(TavruneClient::find_window(after_escape, "tavrune"));

    ASSERT_TRUE(client.click_label("Skip"));
    const auto form = client.wait_for_connect_screen();
    ASSERT_TRUE(form) << client.last_dump().dump(1);
    EXPECT_FALSE(TavruneClient::find_window(*form, "Update available"));
}

}  // namespace
