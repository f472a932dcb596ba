/*
 * Checks how listen_address turns the host and port settings into a socket address. Good hosts are
 * compared by their printed form, and bad ones by the exact error text. That text has two forms: a
 * valid IPv6 address without brackets is shown the spelling to use, and other unusable hosts get a
 * general message.
 */
#include "listen_address.hpp"

#include <gtest/gtest.h>

namespace server {
namespace {

ServerSettings bound_to(std::string host, std::uint16_t port = 5000) {
    ServerSettings server;
    server.host = std::move(host);
    server.port = port;
    return server;
}

TEST(ListenAddress, AnIpv4OrBracketedIpv6HostBindsWithThePort) {
    struct Case {
        const char* host;
        std::uint16_t port;
        const char* expected;
    };
    const Case cases[] = {
        {"[::1]", 5000, "[::1]:5000"},
        {"[::]", 0, "[::]:0"},
        {"[2001:db8::45]", 6000, "[2001:db8::45]:6000"},
        {"0.0.0.0", 5000, "0.0.0.0:5000"},
        {"127.0.0.1", 6000, "127.0.0.1:6000"},
    };
    for (const auto& each : cases) {
        const auto address = listen_address(bound_to(each.host, each.port));
        ASSERT_TRUE(address) << each.host << ": " << address.error().message;
        EXPECT_EQ(address->to_string(), each.expected) << each.host;
        // The expected text doubles as the family marker, since only the IPv6 forms start with a
        // bracket.
        EXPECT_EQ(address->is_ipv6(), std::string_view(each.expected).starts_with('['))
            << each.host;
    }
}

// "::1:5000" does not say where the address ends, so an IPv6 host needs its brackets.
TEST(ListenAddress, ABareIpv6HostIsToldItsBrackets) {
    for (const std::string host : {"::1", "::", "2001:db8::45"}) {
        const auto address = listen_address(bound_to(host));
        // The streamed part runs only when the assertion fails, and then address does hold a value
        // to print.
        ASSERT_FALSE(address) << host << " gave " << address->to_string();
        EXPECT_EQ(address.error().message, "server.host \"" + host +
                                               "\" is an IPv6 address without its brackets: "
                                               "write \"[" +
                                               host + "]\"");
    }
}

TEST(ListenAddress, AHostThatIsNoAddressIsNamedInTheError) {
    // Names are not looked up, and a port inside the host is refused because it has its own
    // setting. "::g" and "::1]" contain colons but are not valid IPv6, so they must not get the
    // hint about brackets.
    for (const char* host : {"localhost", "", "::g", "[::1", "::1]", "[127.0.0.1]",
                             "127.0.0.1:6000", "[::1]:6000", "1.2.3"}) {
        const auto address = listen_address(bound_to(host));
        ASSERT_FALSE(address) << host << " gave " << address->to_string();
        EXPECT_EQ(address.error().message,
                  "server.host \"" + std::string(host) +
                      "\" is not an IPv4 address or an IPv6 address in brackets");
    }
}

}  // namespace
}  // namespace server
