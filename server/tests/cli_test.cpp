/*
 * Feeds word lists to the command line parser and checks which of its two results comes back: Args
 * to run with, or ExitNow with a status. The last test then lays such Args over a Config, where an
 * absent host or port leaves the configured value alone.
 */
#include "cli.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace server {
namespace {

// Puts a program name in front, as argv[0] is not an option. The list is taken by value, so the
// insertion does not change the caller's cases.
std::variant<Args, ExitNow> parse(std::vector<const char*> words) {
    words.insert(words.begin(), "dovrel");
    return parse_command_line(static_cast<int>(words.size()), words.data());
}

TEST(CommandLine, OptionsAreReadAndDefaultsFillTheRest) {
    auto none = parse({});
    ASSERT_TRUE(std::holds_alternative<Args>(none));
    EXPECT_EQ(std::get<Args>(none).config, "server.yaml");
    // Host and port stay absent instead of taking a default, so apply_overrides can tell "not
    // given" from a value.
    EXPECT_FALSE(std::get<Args>(none).host);
    EXPECT_FALSE(std::get<Args>(none).port);

    for (const char* flag : {"-c", "--config"}) {
        auto args = parse({flag, "other.yaml"});
        ASSERT_TRUE(std::holds_alternative<Args>(args)) << flag;
        EXPECT_EQ(std::get<Args>(args).config, "other.yaml");
    }

    // Port 0 is a value in its own right and must not be mistaken for a missing one.
    auto both = parse({"--host", "127.0.0.1", "--port", "0"});
    ASSERT_TRUE(std::holds_alternative<Args>(both));
    EXPECT_EQ(std::get<Args>(both).host, "127.0.0.1");
    EXPECT_EQ(std::get<Args>(both).port, 0);

    auto top = parse({"--port", "65535"});
    ASSERT_TRUE(std::holds_alternative<Args>(top));
    EXPECT_EQ(std::get<Args>(top).port, 65535);
}

TEST(CommandLine, HelpAndVersionEndWithZeroAndMistakesWithTwo) {
    struct Case {
        std::vector<const char*> words;
        int status;
    };
    // 65536 is one above the highest accepted port, and "010x" has digits followed by a stray
    // letter. Every row needs at least one word, because the failure messages call front().
    const Case cases[] = {
        {{"--help"}, 0},          {{"-h"}, 0},           {{"--version"}, 0},
        {{"--port", "65536"}, 2}, {{"--port", "-1"}, 2}, {{"--port", "x"}, 2},
        {{"--port", "010x"}, 2},  {{"--port"}, 2},       {{"--bogus"}, 2},
        {{"positional"}, 2},
    };
    for (const auto& each : cases) {
        auto result = parse(each.words);
        ASSERT_TRUE(std::holds_alternative<ExitNow>(result)) << each.words.front();
        EXPECT_EQ(std::get<ExitNow>(result).status, each.status) << each.words.front();
    }
}

TEST(CommandLine, OverridesChangeOnlyHostAndPort) {
    Config config;
    config.server.port = 5000;
    Args args;
    args.host = "127.0.0.1";
    args.port = 6000;
    apply_overrides(config, args);
    EXPECT_EQ(config.server.host, "127.0.0.1");
    EXPECT_EQ(config.server.port, 6000);
    EXPECT_EQ(config.server.name, "Tavrune Server");

    // With empty Args both fields keep what the Config already had.
    Config untouched;
    apply_overrides(untouched, Args{});
    EXPECT_EQ(untouched.server.host, "0.0.0.0");
    EXPECT_EQ(untouched.server.port, 5000);
}

}  // namespace
}  // namespace server
