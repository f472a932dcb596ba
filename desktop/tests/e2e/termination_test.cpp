// A termination signal to the real client while connected: the client's own quit, so the
// relay and the other user see a clean leave, and the shutdown saves the window's new size. A
// client whose UI thread is stuck ends on the second signal.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/session_peer.hpp"
#include "support/tavrune_driver.hpp"

// Last: Xlib's macros would clash with names above.
#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;
using e2e::TavruneClient;
using Json = nlohmann::json;

struct SignalCase {
    const char* name;
    int number;
};

class TerminationSignal : public ::testing::TestWithParam<SignalCase> {};

TEST_P(TerminationSignal, QuitsCleanlyWhileConnectedAndSavesTheWindowSize) {
    e2e::Dovrel relay;
    ui::testing::XServer xa, xb;
    TavruneClient alice(
        xa, e2e::ClientOptions().with_settings(e2e::basic_settings("alice", relay.address())));
    TavruneClient bob(
        xb, e2e::ClientOptions().with_settings(e2e::basic_settings("bob", relay.address())));
    ASSERT_TRUE(alice.connect("alice"));
    ASSERT_TRUE(bob.connect("bob"));
    ASSERT_TRUE(bob.wait_until([](const Json& d) { return e2e::row_names(d).size() == 2; }))
        << bob.last_dump().dump(1);
    ASSERT_TRUE(alice.wait_until([](const Json& d) { return e2e::row_names(d).size() == 2; }))
        << alice.last_dump().dump(1);

    const auto window = alice.x_window("tavrune");
    ASSERT_TRUE(window);
    XResizeWindow(alice.x_display(), *window, 1100, 760);
    XSync(alice.x_display(), False);
    ASSERT_TRUE(alice.wait_until([](const Json& d) {
        const auto main = TavruneClient::find_window(d, "tavrune");
        return main && main->value("w", 0) == 1100 && main->value("h", 0) == 760;
    })) << alice.last_dump().dump(1);

    ASSERT_EQ(::kill(alice.pid(), GetParam().number), 0);
    const auto status = alice.wait_exit();
    ASSERT_TRUE(status) << "still running";
    EXPECT_EQ(*status, 0);
    const std::string log = alice.log_text();
    const auto down = log.find("Shutting down");
    ASSERT_NE(down, std::string::npos) << log;
    EXPECT_NE(log.find("Shutdown complete", down), std::string::npos) << log;

    // A leave the client announced, not the relay's time-out.
    EXPECT_TRUE(relay.wait_for_log("Clean disconnect initiated by the client")) << relay.log();
    EXPECT_TRUE(bob.wait_until([](const Json& d) { return e2e::chat_has(d, "alice left"); }))
        << bob.last_dump().dump(1);

    const auto settings = alice.settings_text();
    ASSERT_TRUE(settings);
    const Json saved = Json::parse(*settings);
    EXPECT_EQ(saved["window"]["width"], 1100) << *settings;
    EXPECT_EQ(saved["window"]["height"], 760) << *settings;
}

INSTANTIATE_TEST_SUITE_P(Signals, TerminationSignal,
                         ::testing::Values(SignalCase{"Term", SIGTERM},
                                           SignalCase{"Interrupt", SIGINT},
                                           SignalCase{"HangUp", SIGHUP}),
                         [](const auto& info) { return std::string(info.param.name); });

// The process cannot quit cleanly while its UI thread is held: the first signal asks, the
// second ends it with the signal's own default action.
TEST_P(TerminationSignal, ASecondSignalEndsAClientWhoseLoopIsHeld) {
    namespace fs = std::filesystem;
    e2e::TempFolder home;
    fs::create_directories(home.path() / "config");
    fs::create_directories(home.path() / "run");
    ui::testing::XServer x;
    ui::testing::Process tavrune({e2e::binary("tavrune")},
                                 {{"DISPLAY", x.display()},
                                  {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                                  {"TAVRUNE_UPDATE_URL", "https://127.0.0.1:9"},
                                  {"TAVRUNE_HOLD_UI_LOOP", "1"}},
                                 home.path() / "run");
    const auto run_log = [&] {
        for (const auto& entry : fs::directory_iterator(home.path() / "run")) {
            if (entry.path().extension() == ".log") {
                std::ifstream in(entry.path());
                std::stringstream text;
                text << in.rdbuf();
                return text.str();
            }
        }
        return std::string();
    };
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (run_log().find("held by TAVRUNE_HOLD_UI_LOOP") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline && tavrune.running()) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_NE(run_log().find("held by TAVRUNE_HOLD_UI_LOOP"), std::string::npos) << run_log();

    const int number = GetParam().number;
    ASSERT_EQ(::kill(tavrune.pid(), number), 0);
    EXPECT_EQ(tavrune.wait_exit(1), -1) << "a held loop cannot have quit";
    ASSERT_EQ(::kill(tavrune.pid(), number), 0);
    EXPECT_EQ(tavrune.wait_exit(20), 128 + number);
    EXPECT_EQ(run_log().find("Shutting down"), std::string::npos) << run_log();
}

}  // namespace
