// A termination signal to the real client while connected: the client's own quit, so the
// relay and the other user see a clean leave, and the shutdown saves the window's new size; a
// logout's SIGHUP right behind its SIGTERM does not cut that short. A client whose UI thread is
// stuck ends on a later signal.

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <thread>
#include <vector>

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
    std::vector<int> signals;  // sent 20 ms apart, as a logout sends SIGTERM and then SIGHUP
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

    const auto& signals = GetParam().signals;
    for (std::size_t i = 0; i < signals.size(); ++i) {
        if (i > 0) {
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(alice.signal(signals[i]));
    }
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

const auto case_name = [](const auto& info) { return std::string(info.param.name); };

INSTANTIATE_TEST_SUITE_P(Signals, TerminationSignal,
                         ::testing::Values(SignalCase{"Term", {SIGTERM}},
                                           SignalCase{"Interrupt", {SIGINT}},
                                           SignalCase{"HangUp", {SIGHUP}},
                                           SignalCase{"TermThenHangUp", {SIGTERM, SIGHUP}}),
                         case_name);

class HeldLoopSignal : public ::testing::TestWithParam<SignalCase> {};

// The process cannot quit cleanly while its UI thread is held: the first signal asks, one right
// behind it is part of the same request, and a later one ends it with the signal's own default
// action.
TEST_P(HeldLoopSignal, ALaterSignalEndsAClientWhoseLoopIsHeld) {
    ui::testing::XServer x;
    e2e::UndrivenTavrune tavrune(x, {{"TAVRUNE_HOLD_UI_LOOP", "1"}});
    ASSERT_TRUE(tavrune.wait_for_log("held by TAVRUNE_HOLD_UI_LOOP", 60s)) << tavrune.log_text();

    const int number = GetParam().signals.front();
    ui::testing::Process& process = tavrune.process();
    ASSERT_TRUE(process.signal(number));
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(process.signal(number)) << "ended by a signal right behind the first";
    EXPECT_EQ(process.wait_exit(1), -1) << "a held loop cannot have quit";
    ASSERT_TRUE(process.signal(number));
    EXPECT_EQ(process.wait_exit(20), 128 + number);
    EXPECT_EQ(tavrune.log_text().find("Shutting down"), std::string::npos) << tavrune.log_text();
}

INSTANTIATE_TEST_SUITE_P(Signals, HeldLoopSignal,
                         ::testing::Values(SignalCase{"Term", {SIGTERM}},
                                           SignalCase{"Interrupt", {SIGINT}},
                                           SignalCase{"HangUp", {SIGHUP}}),
                         case_name);

}  // namespace
