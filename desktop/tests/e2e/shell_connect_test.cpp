// The connect form of the real program against a real dovrel: a typed nickname reaches the
// server; a bad address or an empty nickname shows its text in the error line instead.

#include <gtest/gtest.h>

#include <regex>

#include "support/tavrune_driver.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::TavruneClient;
using Json = nlohmann::json;

constexpr const char* DANGER_RED = "#e01e5a";

// The error line: the only label drawn in the danger colour, or an empty record.
Json error_line(const Json& dump) {
    for (const auto& widget : dump["windows"][0]["widgets"]) {
        if (widget["labelcolor"] == DANGER_RED && widget["type"] == "Fl_Box") {
            return widget;
        }
    }
    return Json::object();
}

std::string settings_with_address(const std::string& address) {
    return Json{{"server", {{"address", address}}}}.dump();
}

TEST(ShellConnect, TypedNicknameConnectsToTheRelay) {
    e2e::Dovrel relay;
    ui::testing::XServer server;
    TavruneClient client(
        server, e2e::ClientOptions().with_settings(settings_with_address(relay.address())));

    ASSERT_TRUE(client.connect("alice"));
    ASSERT_TRUE(relay.wait_for_log(") connected", 20s)) << relay.log();
    EXPECT_TRUE(std::regex_search(relay.log(), std::regex(R"(\] alice \(\d+\) connected)")))
        << relay.log();
    client.screenshot("connected");
}

struct RefusedCase {
    const char* name;
    const char* address;
    const char* typed_nickname;
    const char* shown;
};

class ShellConnectRefused : public ::testing::TestWithParam<RefusedCase> {};

// Nothing reaches the relay, the text shows in red in the error line and goes again by itself.
TEST_P(ShellConnectRefused, ShowsTheErrorUntilItClears) {
    const RefusedCase& refused = GetParam();
    e2e::Dovrel relay;
    ui::testing::XServer server;
    const std::string address = refused.address[0] ? refused.address : relay.address();
    TavruneClient client(server,
                         e2e::ClientOptions().with_settings(settings_with_address(address)));

    ASSERT_TRUE(client.connect(refused.typed_nickname));
    const auto shown = client.wait_until([&](const Json& dump) {
        return TavruneClient::find_widget(dump, refused.shown).has_value();
    });
    ASSERT_TRUE(shown) << client.last_dump().dump(1);
    EXPECT_EQ(TavruneClient::find_widget(*shown, refused.shown)->value("labelcolor", ""),
              DANGER_RED);
    client.screenshot("error");

    const auto cleared = client.wait_until(
        [&](const Json& dump) { return !TavruneClient::find_widget(dump, refused.shown); });
    ASSERT_TRUE(cleared) << client.last_dump().dump(1);
    EXPECT_EQ(error_line(*cleared).value("label", "none"), "");
    EXPECT_EQ(relay.log().find(") connected"), std::string::npos) << relay.log();
}

INSTANTIATE_TEST_SUITE_P(Cases, ShellConnectRefused,
                         ::testing::Values(RefusedCase{"HostName", "localhost:5000", "alice",
                                                       "Invalid address (use ip:port)"},
                                           RefusedCase{"BlanksOnlyNickname", "", "   ",
                                                       "Please enter a nickname"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
