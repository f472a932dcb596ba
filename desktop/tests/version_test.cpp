/*
 * Checks version parsing, the filter on version text, and the update check as a whole. The first
 * two are plain tables of text and expected result. The update check runs against a local HTTPS
 * server started with the arguments of the case, and is judged by both the returned text and the
 * captured log, since an empty result alone doesn't tell "up to date" from "failed". A key set
 * through the environment must be in place before the check runs; the last test shows that without
 * a usable one a single log line is all that happens.
 */
#include "desktop/version.hpp"

#include "desktop/update/signature.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "test_versions.hpp"
#include "ui/testing/process.hpp"
#include "update_archives.hpp"
#include "update_server.hpp"

namespace desktop {
namespace {

struct ParseCase {
    const char* text;
    // No value means the text must be refused.
    std::optional<VersionTriple> parsed;
};

TEST(ParseVersion, Table) {
    // One lower-case 'v' is dropped, and a part may start with '+'. Whatever follows a third dot
    // is ignored, so "0.1.37.x" parses, while "0.1.37-beta" fails because its suffix belongs to
    // the third part. 4294967295 is the largest 32-bit unsigned value; one more is refused, not
    // wrapped to 0.
    const ParseCase cases[] = {
        {"0.1.36", VersionTriple{0, 1, 36}},
        {"v0.1.37", VersionTriple{0, 1, 37}},
        {"V0.1.37", std::nullopt},
        {"vv0.1.37", std::nullopt},
        {"+0.+1.+37", VersionTriple{0, 1, 37}},
        {"0.1.37.5", VersionTriple{0, 1, 37}},
        {"0.1.37.x", VersionTriple{0, 1, 37}},
        {"007.0.0", VersionTriple{7, 0, 0}},
        {"4294967295.0.0", VersionTriple{4294967295U, 0, 0}},
        {"4294967296.0.0", std::nullopt},
        {"1.0", std::nullopt},
        {"0.1.37-beta", std::nullopt},
        {"0..1", std::nullopt},
        {"0.1.+", std::nullopt},
        {"-1.0.0", std::nullopt},
        {" 0.1.37", std::nullopt},
        {"", std::nullopt},
        {"v", std::nullopt},
    };
    for (const ParseCase& c : cases) {
        EXPECT_EQ(parse_version(c.text), c.parsed) << c.text;
    }
}

// A successful parse says nothing about the text after the third part, so the text needs this
// check of its own.
TEST(SafeVersionText, OnlyDigitsDotsAndPlusAfterAnOptionalV) {
    for (const char* safe : {"0.1.37", "v0.1.37", "+0.1.37", "0.1.37.5", "1.2.3+4"}) {
        EXPECT_TRUE(is_safe_version_text(safe)) << safe;
    }
    // The last entry holds only digits and dots, so keeping to the allowed characters is not
    // enough to pass.
    for (const char* unsafe : {"0.1.37/../../x", "0.1.37?a", "0.1.37.5/../x", "v0.1.37 x",
                               "0.1.37\\x", "", "0.1.37.00000000000000000000000000"}) {
        EXPECT_FALSE(is_safe_version_text(unsafe)) << unsafe;
    }
}

using testing::UpdateServer;

struct CheckCase {
    // Command-line arguments for the server, which fix its answer.
    std::vector<std::string> server;
    // Empty both when there is nothing newer and when the check fails.
    std::optional<std::string> newer;
    std::string log_line;  // the last line of the check
};

TEST(CheckVersion, AgainstALocalHttpsServer) {
    // The versions are derived from the running one, so the table stays valid when that changes.
    const std::string current = testing::current_version();
    const std::string next = testing::next_patch_version();
    const std::string major = testing::next_major_version();
    const std::string older = testing::older_version();
    const std::string available = "info Update available: " + current + " → ";
    const std::string up_to_date = "info Client is up to date (" + current + ")";
    // The offered text is what the server sent, less the whitespace around it: a leading 'v' and a
    // fourth part stay. A body of whitespace alone counts as empty, not as invalid.
    const CheckCase cases[] = {
        {{"--body", next + "\r\n"}, next, available + next},
        {{"--body", "v" + next}, "v" + next, available + "v" + next},
        {{"--body", next + ".5"}, next + ".5", available + next + ".5"},
        {{"--body", major}, major, available + major},
        {{"--body", testing::next_minor_version()},
         testing::next_minor_version(),
         available + testing::next_minor_version()},
        {{"--body", current}, std::nullopt, up_to_date},
        {{"--body", older}, std::nullopt, up_to_date},
        {{"--body", "1.0"}, std::nullopt, "warning Update check failed: invalid version text"},
        {{"--body", next + "-beta"},
         std::nullopt,
         "warning Update check failed: invalid version text"},
        {{"--body", next + "/../../x"},
         std::nullopt,
         "warning Update check failed: invalid version text"},
        {{"--body", next + ".5/../../x"},
         std::nullopt,
         "warning Update check failed: invalid version text"},
        {{"--body", " \n\t"}, std::nullopt, "warning Update check failed: Empty version response"},
        {{"--no-body"}, std::nullopt, "warning Update check failed: Empty version response"},
        {{"--status", "404", "--body", major},
         std::nullopt,
         "warning Update check failed: HTTP request failed: HTTP status 404"},
        {{"--body", "\xff\xfe " + major},
         std::nullopt,
         "warning Update check failed: Failed to read response body: the body is not valid UTF-8"},
    };
    // Declared outside the loop so that it covers each case.
    const testing::EnvironmentKey key(std::string(64, 'a'));
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.log_line);
        UpdateServer server(c.server);
        testing::LogCapture log("tavrune::ui::splash");
        EXPECT_EQ(check_version(server.source()), c.newer);
        const auto lines = log.lines();
        // Stops here on any other count, because both lines are indexed below.
        ASSERT_EQ(lines.size(), 2U);
        // The port differs between servers, so only the two ends of the line are compared.
        EXPECT_TRUE(lines[0].starts_with("info Checking for updates at https://127.0.0.1:"));
        EXPECT_TRUE(lines[0].ends_with("/version"));
        EXPECT_EQ(lines[1], c.log_line);
    }
}

TEST(CheckVersion, FailuresEndWithinTheTimeLimitWithOneWarning) {
    // The answer would come after 6 s, so a return within 5.9 s shows that the check gave up by
    // itself.
    UpdateServer slow({"--delay", "6", "--body", testing::next_minor_version()});
    UpdateSource refused{"https://127.0.0.1:" + std::to_string(ui::testing::free_udp_port()),
                         std::nullopt};
    UpdateSource untrusted = slow.source();
    untrusted.extra_ca_file.reset();  // its own certificate is not trusted then
    const testing::EnvironmentKey key(std::string(64, 'a'));

    for (const UpdateSource& source : {slow.source(), refused, untrusted}) {
        SCOPED_TRACE(source.base_url);
        testing::LogCapture log("tavrune::ui::splash");
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(check_version(source), std::nullopt);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(5900));
        // Only the prefix is matched, as the reason after it depends on the failure.
        EXPECT_EQ(log.count("warning Update check failed: HTTP request failed: "), 1U);
        EXPECT_EQ(log.lines().size(), 2U);
    }
}

// An update that no key can verify is never offered: the server is not asked at all.
TEST(CheckVersion, WithoutAnUpdateKeyCountsAsUpToDate) {
    struct Case {
        std::string key;
        const char* log_line;
    };
    const Case cases[] = {
        {"", "info Updates are off: this build has no update key"},
        {std::string(63, 'a'),
         "warning Update check failed: TAVRUNE_UPDATE_KEY is not 64 hexadecimal characters"},
    };
    // The server offers a newer version, so an empty result can only be due to the key.
    UpdateServer server({"--body", testing::next_patch_version()});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log_line);
        const testing::EnvironmentKey key(c.key);
        // A build with its own key still has a usable one when the environment gives none, so the
        // expected line can't appear. The skip leaves the whole test.
        if (c.key.empty() && update::trusted_update_key().ok()) {
            GTEST_SKIP() << "this build has an update key of its own";
        }
        testing::LogCapture log("tavrune::ui::splash");
        EXPECT_EQ(check_version(server.source()), std::nullopt);
        // The whole log is compared: a line about checking the server's address would fail this.
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.log_line});
    }
}

}  // namespace
}  // namespace desktop
