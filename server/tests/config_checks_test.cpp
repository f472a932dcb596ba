/*
 * Applies changes to a default Config and checks whether check_config accepts the result. A
 * refusal must also name the setting at fault, so that the operator can find it.
 */
#include "config_checks.hpp"

#include <gtest/gtest.h>

namespace server {
namespace {

TEST(ConfigChecks, DefaultsPass) {
    EXPECT_TRUE(check_config(Config{}));
}

TEST(ConfigChecks, SettingsTheServerCouldNotSayAreRefused) {
    struct Case {
        const char* what;
        // The lambdas in the table capture nothing, so they convert to a plain function pointer.
        void (*change)(Config&);
        bool accepted;
        const char* names;
    };
    // The chat rows sit on both sides of the limit: 65,522 passes and 65,523 does not. SIZE_MAX
    // catches a check that adds to the value before comparing, since the sum would wrap round to a
    // small number and pass.
    const Case cases[] = {
        {"long name", [](Config& c) { c.server.name.assign(20'000, 'n'); }, true, ""},
        {"name over a message", [](Config& c) { c.server.name.assign(70'000, 'n'); }, false,
         "server.name"},
        {"greeting with a full server",
         [](Config& c) {
             c.network.max_clients = 1024;
             c.server.greeting_message.assign(30'000, 'g');
         },
         false, "server.greeting_message"},
        {"greeting with few clients",
         [](Config& c) {
             // The same 30,000-byte greeting is refused at 1024 clients and accepted at 4, so the
             // greeting's limit depends on max_clients.
             c.network.max_clients = 4;
             c.server.greeting_message.assign(30'000, 'g');
         },
         true, ""},
        {"largest chat", [](Config& c) { c.limits.max_chat_bytes = 65'522; }, true, ""},
        {"chat one byte over", [](Config& c) { c.limits.max_chat_bytes = 65'523; }, false,
         "limits.max_chat_bytes"},
        {"huge chat", [](Config& c) { c.limits.max_chat_bytes = SIZE_MAX; }, false,
         "limits.max_chat_bytes"},
        {"most clients", [](Config& c) { c.network.max_clients = 1024; }, true, ""},
        {"too many clients", [](Config& c) { c.network.max_clients = 1025; }, false,
         "network.max_clients"},
    };
    for (const auto& each : cases) {
        // A fresh Config for each row keeps one change from leaking into the next.
        Config config;
        each.change(config);
        auto checked = check_config(config);
        EXPECT_EQ(checked.ok(), each.accepted) << each.what;
        if (!checked.ok()) {
            EXPECT_NE(checked.error().message.find(each.names), std::string::npos)
                << checked.error().message;
        }
    }
}

}  // namespace
}  // namespace server
