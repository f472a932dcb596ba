// The default settings against a relay started with its own defaults: a fresh install, and
// settings put back with "Reset to defaults", reach the session screen with only a nickname
// typed; a secure relay is reached once its token endpoint is set.

#include <gtest/gtest.h>

#include "client/config/settings.hpp"
#include "support/tavrune_driver.hpp"
#include "ui/testing/programs.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::TavruneClient;
using Json = nlohmann::json;

// The relay's own default port, on loopback like the client's default address.
constexpr int DEFAULT_RELAY_PORT = 5000;

bool reaches_session_screen(TavruneClient& client, const std::string& nickname) {
    if (!client.connect(nickname)) {
        ADD_FAILURE() << "no connect form: " << client.last_dump().dump(1);
        return false;
    }
    const auto shown = client.wait_until(
        [](const Json& dump) { return TavruneClient::find_widget(dump, "Users: 1").has_value(); });
    if (!shown) {
        ADD_FAILURE() << "no session screen: " << client.last_dump().dump(1) << client.log_text();
    }
    return shown.has_value();
}

// One test for both, since both need the one default port.
TEST(ShellDefaults, FreshAndResetSettingsConnectToADefaultRelay) {
    ASSERT_EQ(client::config::DEFAULT_SERVER_ADDRESS,
              "127.0.0.1:" + std::to_string(DEFAULT_RELAY_PORT));
    e2e::ServerSettings open;
    open.port = DEFAULT_RELAY_PORT;
    e2e::Dovrel relay(open);
    ui::testing::XServer server;
    {
        SCOPED_TRACE("no settings file");
        TavruneClient fresh(server);
        ASSERT_TRUE(reaches_session_screen(fresh, "fresh"));
        fresh.screenshot("fresh");
    }
    {
        SCOPED_TRACE("reset to defaults");
        // A secure relay's endpoint left over from earlier use, nothing listening there.
        const std::string earlier =
            Json{
                {"server", {{"address", "127.0.0.1:9"}, {"token_url", "http://127.0.0.1:9/token"}}}}
                .dump();
        TavruneClient reset(server, e2e::ClientOptions().with_settings(earlier));
        ASSERT_TRUE(reset.wait_for_connect_screen());
        ASSERT_TRUE(reset.click_label("Settings"));
        ASSERT_TRUE(reset.wait_until_painted("Settings"));
        ASSERT_TRUE(reset.click_label("Reset to defaults"));
        ASSERT_TRUE(reset.click_label("Save and close"));
        ASSERT_TRUE(reaches_session_screen(reset, "reset"));
        const auto saved = reset.settings_text();
        ASSERT_TRUE(saved);
        EXPECT_EQ(Json::parse(*saved)["server"]["token_url"], nullptr) << *saved;
    }
    EXPECT_EQ(relay.count_in_log(") connected"), 2U) << relay.log();
}

TEST(ShellDefaults, SecureRelayIsReachedOnceItsEndpointIsSet) {
    const int issuer_port = e2e::free_tcp_port();
    e2e::ServerSettings secure;
    secure.issuer_bind = "127.0.0.1:" + std::to_string(issuer_port);
    e2e::Dovrel relay(secure);
    ASSERT_TRUE(relay.wait_for_log("Token issuer listening")) << relay.log();
    ui::testing::XServer server;
    const std::string settings =
        Json{{"server",
              {{"address", relay.address()},
               {"token_url", "http://127.0.0.1:" + std::to_string(issuer_port) + "/token"}}}}
            .dump();
    TavruneClient client(server, e2e::ClientOptions().with_settings(settings));

    ASSERT_TRUE(reaches_session_screen(client, "secure"));
    EXPECT_TRUE(client.wait_for_log("Fetching connect token from")) << client.log_text();
    EXPECT_TRUE(relay.wait_for_log(") connected")) << relay.log();
}

}  // namespace
