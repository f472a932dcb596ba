// The real client over a PulseAudio daemon that stops answering (SIGSTOP): its device polls
// go on past the device lists' cache, and the window keeps taking typing and opens Settings.
// Without its poll thread, the client polls on the UI thread and still sees a device arrive.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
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
    e2e::PulseDaemon& pulse;
    ~Stopped() { pulse.signal(SIGCONT); }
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

    ASSERT_TRUE(pulse.signal(SIGSTOP));
    const Stopped stopped{pulse};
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

// The connect screen's line naming saved devices that are not connected, or none.
std::optional<std::string> device_warning(const Json& dump) {
    const auto main = TavruneClient::find_window(dump, "tavrune");
    if (!main) {
        return std::nullopt;
    }
    for (const auto& widget : (*main)["widgets"]) {
        const std::string label = widget.value("label", "");
        if (label.find("not connected") != std::string::npos) {
            return label;
        }
    }
    return std::nullopt;
}

TEST(DevicePoll, WithoutItsThreadADeviceArrivingIsStillNoticed) {
    e2e::TempFolder folder;
    e2e::PulseDaemon pulse(folder.path() / "pulse");
    ASSERT_TRUE(pulse.ready());
    ui::testing::XServer x;
    // A saved speaker the daemon does not have yet.
    Json settings = Json::parse(e2e::basic_settings("alice", "127.0.0.1:9"));
    settings["audio"] = {{"input", {{"device", nullptr}, {"gain", 1.0}}},
                         {"output", {{"device", "headset"}, {"gain", 1.0}}},
                         {"gate_threshold", 0.005}};
    e2e::ClientOptions options = e2e::ClientOptions()
                                     .with_settings(settings.dump())
                                     .with_variable("TAVRUNE_FAIL_WORKER_START", "device-poll");
    for (const auto& [name, value] : pulse.environment()) {
        options.with_variable(name, value);
    }
    TavruneClient client(x, options);
    const auto form = client.wait_for_connect_screen();
    ASSERT_TRUE(form) << client.last_dump().dump(1);
    const auto warning = device_warning(*form);
    ASSERT_TRUE(warning) << form->dump(1);
    EXPECT_NE(warning->find("\"headset\""), std::string::npos) << *warning;

    ASSERT_TRUE(
        pulse.pactl("load-module module-null-sink sink_name=headset "
                    "sink_properties=device.description=headset"));
    // The lists are polled every 2.5 s and kept for up to 10 s.
    EXPECT_TRUE(client.wait_until([](const Json& d) { return !device_warning(d); }, 30s))
        << client.last_dump().dump(1);
    EXPECT_TRUE(client.wait_for_log("cannot start the device-poll thread")) << client.log_text();
    EXPECT_TRUE(client.running());
}

}  // namespace
