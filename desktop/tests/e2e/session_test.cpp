// The session screen of two real tavrune processes against a real dovrel, each client on
// its own X server and PulseAudio daemon: the user list, the status line, the own mute seen
// on both sides, a per-user volume that is kept by name, the popup closing as a menu does,
// the way back to the connect screen when the relay dies, and the speaker notices when an
// output device comes and goes.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/session_peer.hpp"
#include "ui/testing/input.hpp"
#include "ui/testing/target_display.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::SessionPeer;
using e2e::TavruneClient;
using Json = nlohmann::json;

constexpr const char* SPEAKING_GREEN = "#2bac76";
constexpr const char* ACTIVE = "#0e5082";
constexpr const char* DANGER_RED = "#e01e5a";

std::optional<Json> label_record(const Json& dump, const std::string& label) {
    return TavruneClient::find_widget(dump, label);
}

// The label that starts with `prefix`, e.g. the latency line.
std::optional<Json> label_starting(const Json& dump, const std::string& prefix) {
    for (const auto& window : dump.value("windows", Json::array())) {
        for (const auto& widget : window["widgets"]) {
            if (widget["label"].get<std::string>().rfind(prefix, 0) == 0) {
                return widget;
            }
        }
    }
    return std::nullopt;
}

class SessionEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        e2e::start_both(alice, bob, "alice", "bob", relay.address());
        ASSERT_TRUE(alice->join(1));
        ASSERT_TRUE(bob->join(2));
        ASSERT_TRUE(alice->wait_for_users(2));
    }

    e2e::Dovrel relay;
    std::optional<SessionPeer> alice;
    std::optional<SessionPeer> bob;
};

TEST_F(SessionEndToEnd, BothSeeEachOtherAndBobsLeavingShrinksAlicesList) {
    for (SessionPeer* peer : {&*alice, &*bob}) {
        SCOPED_TRACE(peer->name());
        const Json dump = peer->client().dump();
        EXPECT_EQ(e2e::row_names(dump), (std::vector<std::string>{"alice", "bob"}));
        EXPECT_TRUE(e2e::chat_has(dump, "E2E Relay: hi")) << dump.dump(1);
        const auto own = e2e::row_of(dump, peer->name());
        ASSERT_TRUE(own);
        EXPECT_TRUE((*own)["self"].get<bool>());
    }
    // The status turns green and the latency line, a blank at first, shows the figures.
    const auto connected = alice->client().wait_until([&](const Json& dump) {
        const auto status = label_record(dump, "● Connected");
        return status && (*status)["labelcolor"] == SPEAKING_GREEN &&
               label_starting(dump, "Audio: ");
    });
    ASSERT_TRUE(connected) << alice->client().last_dump().dump(1);
    alice->client().screenshot("connected");

    ASSERT_TRUE(bob->quit());
    ASSERT_TRUE(alice->wait_for_users(1));
    EXPECT_EQ(e2e::row_names(alice->client().last_dump()), (std::vector<std::string>{"alice"}));
}

TEST_F(SessionEndToEnd, OwnMuteShowsOnTheButtonAndInTheOtherList) {
    ASSERT_TRUE(alice->client().click_label("Mute"));
    const auto muted = alice->client().wait_until([](const Json& dump) {
        const auto button = label_record(dump, "Unmute");
        return button && (*button)["color"] == ACTIVE;
    });
    ASSERT_TRUE(muted) << alice->client().last_dump().dump(1);
    const auto seen = bob->client().wait_until([](const Json& dump) {
        const auto row = e2e::row_of(dump, "alice");
        return row && (*row)["icon"] == "muted";
    });
    EXPECT_TRUE(seen) << bob->client().last_dump().dump(1);
    bob->client().screenshot("alice-muted");

    ASSERT_TRUE(alice->client().click_label("Unmute"));
    const auto unmuted = bob->client().wait_until([](const Json& dump) {
        const auto row = e2e::row_of(dump, "alice");
        return row && (*row)["icon"].is_null();
    });
    EXPECT_TRUE(unmuted) << bob->client().last_dump().dump(1);
}

TEST_F(SessionEndToEnd, PopupVolumeIsSavedByNameAndAppliedAtTheNextJoin) {
    TavruneClient& b = bob->client();
    const auto row = e2e::row_of(b.dump(), "alice");
    ASSERT_TRUE(row);
    b.click({(*row)["x"].get<int>() + (*row)["w"].get<int>() / 2,
             (*row)["y"].get<int>() + (*row)["h"].get<int>() / 2},
            3);
    const auto opened = b.wait_until([](const Json& dump) {
        return !TavruneClient::find_by_type(dump, "ui::widgets::Slider").empty();
    });
    ASSERT_TRUE(opened) << b.last_dump().dump(1);
    const Json slider = TavruneClient::find_by_type(*opened, "ui::widgets::Slider").front();
    const ui::testing::Point from = TavruneClient::centre_of(slider);
    {
        const ui::testing::TargetDisplay target(b.x_display());
        ui::testing::drag(from, {slider["x"].get<int>() + slider["w"].get<int>() - 2, from.y});
    }
    const auto closed = b.wait_until([](const Json& dump) {
        return TavruneClient::find_by_type(dump, "ui::widgets::Slider").empty();
    });
    ASSERT_TRUE(closed) << b.last_dump().dump(1);

    // The row shows the new volume, and the file keeps it under alice's name.
    const auto shown = b.wait_until([](const Json& dump) {
        const auto alice_row = e2e::row_of(dump, "alice");
        return alice_row && (*alice_row)["name"] != "alice";
    });
    ASSERT_TRUE(shown) << b.last_dump().dump(1);
    const std::string suffixed = (*e2e::row_of(*shown, "alice"))["name"];
    const auto saved = b.settings_text();
    ASSERT_TRUE(saved);
    const Json settings = Json::parse(*saved);
    ASSERT_TRUE(settings["peer_settings"].contains("alice")) << *saved;
    const float volume = settings["peer_settings"]["alice"]["volume"].get<float>();
    EXPECT_GT(volume, 1.5F) << *saved;
    EXPECT_EQ(suffixed, "alice (" + std::to_string(static_cast<int>(volume * 100.0F)) + "%)");

    // Alice leaves and comes back under a new id: bob's list gives her the saved volume.
    ASSERT_TRUE(alice->client().click_label("Disconnect"));
    ASSERT_TRUE(bob->wait_for_users(1));
    ASSERT_TRUE(alice->join(2));
    const auto again = b.wait_until([&](const Json& dump) {
        const auto alice_row = e2e::row_of(dump, "alice");
        return alice_row && (*alice_row)["name"] == suffixed;
    });
    EXPECT_TRUE(again) << b.last_dump().dump(1);
    b.screenshot("volume-kept");
}

// The popup goes as a menu does: a click anywhere outside it, or Escape, closes it, and a
// volume moved before that is kept.
TEST_F(SessionEndToEnd, PopupClosesOnAClickOutsideAndOnEscape) {
    TavruneClient& b = bob->client();
    const auto has_popup = [](const Json& dump) {
        return !TavruneClient::find_by_type(dump, "ui::widgets::Slider").empty();
    };
    const auto open_popup = [&] {
        const auto row = e2e::row_of(b.dump(), "alice");
        if (!row) {
            return false;
        }
        b.click({(*row)["x"].get<int>() + (*row)["w"].get<int>() / 2,
                 (*row)["y"].get<int>() + (*row)["h"].get<int>() / 2},
                3);
        return b.wait_until(has_popup).has_value();
    };

    ASSERT_TRUE(open_popup()) << b.last_dump().dump(1);
    b.screenshot("open");
    // The chat view, right of the popup.
    const auto send = TavruneClient::find_widget(b.last_dump(), "Send");
    ASSERT_TRUE(send);
    b.click({(*send)["x"].get<int>() - 200, (*send)["y"].get<int>() - 200});
    EXPECT_TRUE(b.wait_until([&](const Json& dump) { return !has_popup(dump); }))
        << "still open after a click outside";
    b.screenshot("clicked-outside");

    ASSERT_TRUE(open_popup()) << b.last_dump().dump(1);
    b.key_combo("Escape");
    EXPECT_TRUE(b.wait_until([&](const Json& dump) { return !has_popup(dump); }))
        << "still open after Escape";

    // The main window takes clicks again once the popup is gone.
    ASSERT_TRUE(b.click_label("Mute"));
    EXPECT_TRUE(b.wait_until([](const Json& dump) {
        return TavruneClient::find_widget(dump, "Unmute").has_value();
    })) << b.last_dump().dump(1);
}

// The red line on the connect screen, or none.
std::optional<std::string> error_banner(const Json& dump) {
    if (TavruneClient::find_by_type(dump, "Fl_Input").empty()) {
        return std::nullopt;
    }
    for (const auto& widget : dump["windows"][0]["widgets"]) {
        const std::string label = widget["label"];
        if (widget["labelcolor"] == DANGER_RED && widget["type"] == "Fl_Box" && !label.empty()) {
            return label;
        }
    }
    return std::nullopt;
}

TEST_F(SessionEndToEnd, RelayGoneBringsTheConnectScreenBackWithTheReason) {
    relay.kill();
    // The transport's own reason goes by first, perhaps in a dump of its own; the network
    // session's last word stays.
    const auto back = alice->client().wait_until(
        [](const Json& dump) { return error_banner(dump) == "Connection lost"; }, 30s);
    ASSERT_TRUE(back) << alice->client().last_dump().dump(1);
    alice->client().screenshot("relay-gone");
}

TEST_F(SessionEndToEnd, SpeakerComingAndGoingIsNoticedInTheChat) {
    const auto loaded = bob->pulse().pactl(
        "load-module module-null-sink sink_name=headset "
        "sink_properties=device.description=headset");
    ASSERT_TRUE(loaded);
    const std::string module = loaded->substr(0, loaded->find_first_of("\r\n"));
    // The client lists devices every 2.5 s and keeps a list for up to 10 s.
    const auto plugged = bob->client().wait_until(
        [](const Json& dump) { return e2e::chat_has(dump, "Speaker connected: headset"); }, 30s);
    ASSERT_TRUE(plugged) << e2e::chat_texts(bob->client().last_dump()).size();
    ASSERT_TRUE(bob->pulse().pactl("unload-module " + module));
    const auto unplugged = bob->client().wait_until(
        [](const Json& dump) { return e2e::chat_has(dump, "Speaker disconnected: headset"); }, 30s);
    EXPECT_TRUE(unplugged) << bob->client().last_dump().dump(1);
}

}  // namespace
