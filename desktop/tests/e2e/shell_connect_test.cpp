// The connect form of the real program against a real dovrel: a typed nickname reaches the
// server; a bad address, an empty nickname or a token password with a line break shows its
// text in the error line instead.

#include <gtest/gtest.h>

#include <regex>

#include "support/tavrune_driver.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::TavruneClient;
using Json = nlohmann::json;

constexpr const char* DANGER_RED = "#e01e5a";

// The error line: the only box drawn in the danger colour, or an empty record.
Json error_line(const Json& dump) {
    for (const auto& widget : TavruneClient::find_by_type(dump, "Fl_Box")) {
        if (widget["labelcolor"] == DANGER_RED) {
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

// A password from the settings file with a line break in it would add header lines to the
// token request: it goes nowhere, the rest of the file still holds, and the user is told.
TEST(ShellConnect, ATokenPasswordWithALineBreakIsRefusedAndAnOrdinaryOneConnects) {
    const int issuer_port = e2e::free_tcp_port();
    e2e::ServerSettings secure;
    secure.issuer_bind = "127.0.0.1:" + std::to_string(issuer_port);
    secure.issuer_password = "letmein";
    e2e::Dovrel relay(secure);
    ASSERT_TRUE(relay.wait_for_log("Token issuer listening")) << relay.log();
    ui::testing::XServer server;
    const std::string settings =
        Json{{"user", {{"nickname", "alice"}}},
             {"server",
              {{"address", relay.address()},
               {"token_url", "http://127.0.0.1:" + std::to_string(issuer_port) + "/token"},
               {"token_password", "letmein\r\nX-Injected: yes"}}}}
            .dump();
    TavruneClient client(server, e2e::ClientOptions().with_settings(settings));
    const auto form = client.wait_for_connect_screen();
    ASSERT_TRUE(form);
    ASSERT_EQ(TavruneClient::find_by_type(*form, "Fl_Input").front().value("value", ""), "alice");
    const auto connect = TavruneClient::find_widget(*form, "Connect");
    ASSERT_TRUE(connect);
    client.click(TavruneClient::centre_of(*connect));

    const std::string refusal =
        "The token password cannot contain line breaks or control characters";
    const auto shown = client.wait_until(
        [&](const Json& dump) { return error_line(dump).value("label", "") == refusal; });
    ASSERT_TRUE(shown) << client.last_dump().dump(1) << client.log_text();
    EXPECT_EQ(relay.log().find("Token request"), std::string::npos) << relay.log();
    EXPECT_EQ(relay.log().find("Issued connect token"), std::string::npos) << relay.log();

    const auto password = TavruneClient::find_by_type(*shown, "Fl_Secret_Input");
    ASSERT_EQ(password.size(), 1U) << shown->dump(1);
    client.click(TavruneClient::centre_of(password.front()));
    client.key_combo("ctrl+a");
    client.key_combo("BackSpace");
    client.type_text("letmein");
    client.click(TavruneClient::centre_of(*connect));
    EXPECT_TRUE(client.wait_until([](const Json& dump) {
        return TavruneClient::find_widget(dump, "Users: 1").has_value();
    })) << client.last_dump().dump(1)
        << client.log_text();
    EXPECT_TRUE(relay.wait_for_log("Issued connect token for 'alice'")) << relay.log();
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
