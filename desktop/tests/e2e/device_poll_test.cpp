// The real client over a PulseAudio daemon that stops answering (SIGSTOP): its device polls
// go on past the device lists' cache, and the window keeps taking typing and opens Settings.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "support/pulse_daemon.hpp"
#include "support/tavrune_driver.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::TavruneClient;
using Json = nlohmann::json;

std::string nickname_field(const Json& dump) {
    const auto fields = TavruneClient::find_by_type(dump, "Fl_Input");
    return fields.empty() ? std::string() : fields.front().value("value", "");
}

// Continues the daemon however the test ends, so its own teardown can talk to it.
struct Stopped {
    pid_t pid;
    ~Stopped() { ::kill(pid, SIGCONT); }
};

TEST(DevicePoll, AStoppedSoundServerLeavesTheWindowResponsive) {
    e2e::TempFolder folder;
    e2e::PulseDaemon pulse(folder.path() / "pulse");
    ASSERT_TRUE(pulse.ready());
    ui::testing::XServer x;
    e2e::ClientOptions options =
        e2e::ClientOptions().with_settings(e2e::basic_settings("alice", "127.0.0.1:9"));
    for (const auto& [name, value] : pulse.environment()) {
        options.with_variable(name, value);
    }
    TavruneClient client(x, options);
    const auto form = client.wait_for_connect_screen();
    ASSERT_TRUE(form) << client.last_dump().dump(1);
    client.click(TavruneClient::centre_of(TavruneClient::find_by_type(*form, "Fl_Input").front()));
    client.key_combo("ctrl+a");
    client.key_combo("BackSpace");
    ASSERT_TRUE(client.wait_until([](const Json& d) { return nickname_field(d).empty(); }));

    ASSERT_EQ(::kill(pulse.pid(), SIGSTOP), 0);
    const Stopped stopped{pulse.pid()};
    // The lists are cached for 10 s and polled every 2.5 s: by the end of this span a poll
    // has gone to the stopped daemon. Every key typed meanwhile must show up.
    const auto span_end = std::chrono::steady_clock::now() + 15s;
    std::string typed;
    while (std::chrono::steady_clock::now() < span_end) {
        client.type_text("a");
        typed += 'a';
        ASSERT_TRUE(client.wait_until([&](const Json& d) { return nickname_field(d) == typed; }))
            << "typed " << typed.size() << " keys; the field shows \""
            << nickname_field(client.last_dump()) << "\"";
    }
    ASSERT_TRUE(client.click_label("Settings"));
    EXPECT_TRUE(client.wait_until([](const Json& d) {
        return TavruneClient::find_window(d, "Settings").has_value();
    })) << client.log_text();
    client.screenshot("settings");
}

}  // namespace
