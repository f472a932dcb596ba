/*
 * Checks which address resolve_public_address announces to clients, given the settings and the
 * address the socket is bound to. A configured address comes first and is resolved, by name if
 * need be. Without one the bound address is used, unless it is a wildcard, which is an error. The
 * result must also be of the same family as the socket.
 */
#include "public_address.hpp"

#include <gtest/gtest.h>

namespace server {
namespace {

// Parses a literal for the tests. value() throws on a text that does not parse, so a typo in a
// test fails there.
transport::Address address(const char* text) {
    return transport::Address::parse(text).value();
}

// Takes an optional because an absent setting and a configured text are handled differently.
Config with_public_address(std::optional<std::string> text) {
    Config config;
    config.server.public_address = std::move(text);
    return config;
}

TEST(PublicAddress, AConcreteBindAnnouncesItselfWhenNoneIsConfigured) {
    auto resolved = resolve_public_address(Config{}, address("127.0.0.1:5000"));
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->to_string(), "127.0.0.1:5000");
}

TEST(PublicAddress, AWildcardBindNeedsAConfiguredAddress) {
    for (const char* local : {"0.0.0.0:5000", "[::]:5000"}) {
        auto resolved = resolve_public_address(Config{}, address(local));
        ASSERT_FALSE(resolved) << local;
        EXPECT_EQ(resolved.error().message,
                  "secure mode requires server.public_address when binding a wildcard host: "
                  "connect tokens embed the concrete address clients must dial, and a token "
                  "pointing at 0.0.0.0 is unusable. Set e.g. public_address: "
                  "\"203.0.113.10:5000\"");
    }
}

TEST(PublicAddress, TheConfiguredAddressWinsAndIsResolved) {
    struct Case {
        const char* local;
        const char* configured;
        const char* expected;
    };
    // The port comes from the configured text too: a socket on port 5000 may be announced as 6000
    // or 7002. The name localhost has to give its IPv4 address here, because the socket is IPv4.
    const Case cases[] = {
        {"127.0.0.1:5000", "203.0.113.10:5000", "203.0.113.10:5000"},
        {"0.0.0.0:5000", "203.0.113.10:5000", "203.0.113.10:5000"},
        {"[::1]:5000", "[::1]:6000", "[::1]:6000"},
        {"[::]:5000", "[2001:db8::45]:7002", "[2001:db8::45]:7002"},
        {"0.0.0.0:5000", "localhost:7000", "127.0.0.1:7000"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(std::string(each.configured) + " on " + each.local);
        auto resolved =
            resolve_public_address(with_public_address(each.configured), address(each.local));
        ASSERT_TRUE(resolved) << resolved.error().message;
        EXPECT_EQ(resolved->to_string(), each.expected);
    }
}

// Tokens naming an address of the other family send every friend to a socket that never
// hears them.
TEST(PublicAddress, AnAddressOfTheOtherFamilyThanTheSocketFails) {
    struct Case {
        const char* local;
        const char* configured;
        const char* family;
    };
    // family is the one the socket has, so it is also the one the configured address lacks.
    const Case cases[] = {
        {"0.0.0.0:5000", "[2001:db8::45]:7002", "IPv4"},
        {"127.0.0.1:5000", "[::1]:6000", "IPv4"},
        {"[::]:5000", "203.0.113.10:5000", "IPv6"},
        // An IPv6 socket here speaks IPv6 only, so an IPv4 address in IPv6 form is out of
        // its reach.
        {"[::]:5000", "[::ffff:203.0.113.10]:5000", "IPv6"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(std::string(each.configured) + " on " + each.local);
        auto resolved =
            resolve_public_address(with_public_address(each.configured), address(each.local));
        ASSERT_FALSE(resolved) << resolved->to_string();
        EXPECT_EQ(resolved.error().message,
                  std::string("server.public_address '") + each.configured + "' has no " +
                      each.family + " address, and the server's socket is " + each.family);
    }
}

TEST(PublicAddress, UnresolvableTextsFail) {
    // Among these are an address without a port, an IPv6 address without brackets, a port above
    // 65535 and a port left blank.
    for (const char* text : {"203.0.113.10", "", "::1:5000", "host:99999", "host:"}) {
        auto resolved = resolve_public_address(with_public_address(text), address("0.0.0.0:5000"));
        ASSERT_FALSE(resolved) << text;
        // rfind with position 0 matches only at the start, so this is a prefix check. The reason
        // after the colon is left open.
        EXPECT_EQ(resolved.error().message.rfind(
                      std::string("could not resolve server.public_address '") + text + "': ", 0),
                  0u)
            << resolved.error().message;
    }
}

}  // namespace
}  // namespace server
