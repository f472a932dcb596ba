/*
 * Checks locale choice and message lookup from outside. The first test gives choose_locale a
 * requested code and a fake environment, and compares the row it picks. The others share a fixture
 * that captures the log: they call init with a locale, then read texts through tr and the outcome
 * through state_info and the captured lines. init must come before tr, since it sets the
 * process-wide state that tr reads. Small fixture texts cover errors and fallback, while the last
 * two tests use the real texts.
 */
#include <array>
#include <map>

#include <gtest/gtest.h>

#include "i18n/i18n.hpp"
#include "log_capture.hpp"

namespace i18n {
namespace {

using Env = std::map<std::string, std::string>;

// The returned function holds its own copy of the map, so it may outlive `env`. A variable set to
// "" comes back as an empty string, not as none, which keeps "set but empty" apart from "unset".
platform::EnvLookup lookup(const Env& env) {
    return [env](std::string_view name) -> std::optional<std::string> {
        const auto found = env.find(std::string(name));
        if (found == env.end()) {
            return std::nullopt;
        }
        return found->second;
    };
}

TEST(LocaleChoice, RequestedCodeOrEnvironmentPicksARow) {
    struct Case {
        std::optional<std::string_view> requested;
        Env env;
        std::string_view expected;
    };
    // Each row gives the requested code, the environment and the expected row code. With LANGUAGE
    // ":C:pt_BR" and LANG "es_AR" the answer is pt-BR: the empty and C entries are passed over,
    // and LANGUAGE outranks LANG. An empty LC_ALL likewise gives way to LANG.
    const Case cases[] = {
        {"de-DE", {}, "en"},
        {"PT_br", {}, "pt-BR"},
        {"ES-ar", {}, "es-AR"},
        {"es_419", {}, "es-AR"},
        {"es-MX", {}, "es-AR"},
        {"pt", {}, "pt-BR"},
        {"pt-PT", {}, "pt-BR"},
        {"en-GB", {}, "en"},
        {"", {{"LANG", "pt_BR.UTF-8"}}, "en"},  // a requested empty code ignores the system
        {std::nullopt, {{"LANGUAGE", "es_AR:en"}}, "es-AR"},
        {std::nullopt, {{"LANGUAGE", ":C:pt_BR"}, {"LANG", "es_AR"}}, "pt-BR"},
        {std::nullopt, {{"LC_ALL", "pt_BR.UTF-8"}}, "pt-BR"},
        {std::nullopt, {{"LC_MESSAGES", "es_ES@euro"}, {"LANG", "pt_BR"}}, "es-AR"},
        {std::nullopt, {{"LC_ALL", ""}, {"LANG", "es_AR.UTF-8"}}, "es-AR"},
        {std::nullopt, {{"LANG", "C"}}, "en"},
        {std::nullopt, {{"LANG", "POSIX"}, {"LC_ALL", "C.UTF-8"}}, "en"},
        {std::nullopt, {{"LANG", "de_DE.UTF-8"}}, "en"},
        {std::nullopt, {}, "en"},
    };
    for (const auto& c : cases) {
        const auto& row = choose_locale(c.requested, LOCALES, lookup(c.env));
        EXPECT_EQ(row.code, c.expected)
            << (c.requested ? *c.requested : "<system>") << " " << c.env.size();
    }
}

// Small fixture files: Spanish lacks "only-english"; neither has "nowhere".
const std::array<LocaleEntry, 2> FIXTURE{{
    {"en", "English",
     "## Section\r\n"
     "hello = Hello\r\n"
     "only-english = Only in English\r\n"
     "greet = Hi { $name }, you have { $count } messages\r\n"
     "two-lines =\r\n"
     "    Your version: { $current }\r\n"
     "    Latest version: { $latest }\r\n"},
    {"es-AR", "Español (Argentina)",
     "hello = Hola\r\n"
     "greet = Hola { $name }, tenés { $count } mensajes\r\n"
     "this line is junk\r\n"
     "hello = Hola otra vez\r\n"
     "after-junk = Sigue andando\r\n"},
}};

class TranslatorTest : public ::testing::Test {
  protected:
    // Built anew for each test before its body runs, so init already finds this logger and the
    // counts start at zero.
    I18nLog log_;
};

TEST_F(TranslatorTest, EnglishFallbackThenIdWithOneWarningPerLookup) {
    init("es-AR", FIXTURE);
    EXPECT_EQ(tr("hello"), "Hola");
    EXPECT_EQ(tr("only-english"), "Only in English");
    EXPECT_EQ(tr("nowhere"), "nowhere");
    EXPECT_EQ(tr("nowhere"), "nowhere");
    // Two lookups of the same missing id give two warnings: repeats are not suppressed.
    EXPECT_EQ(log_.count("warning i18n: missing message `nowhere`"), 2u);
    EXPECT_EQ(state_info()->has_fallback, true);
}

TEST_F(TranslatorTest, SyntaxErrorAndDuplicateAreLoggedAndTheRestWorks) {
    init("es-AR", FIXTURE);
    EXPECT_EQ(log_.count("error i18n: parse error in es-AR: "), 1u);
    EXPECT_EQ(log_.count("error i18n: duplicate message in es-AR: "), 1u);
    // The total equals the two counts above, so nothing else was reported as an error, from either
    // file.
    EXPECT_EQ(log_.count("error i18n: "), 2u);
    // The first definition wins: the later "Hola otra vez" is dropped.
    EXPECT_EQ(tr("hello"), "Hola");
    EXPECT_EQ(tr("after-junk"), "Sigue andando");
}

TEST_F(TranslatorTest, ArgumentsFormatAsPlainDigitsAndMissingOnesAreShown) {
    init("en", FIXTURE);
    EXPECT_EQ(tr("greet", {{"name", "Ana"}, {"count", 1234567}}),
              "Hi Ana, you have 1234567 messages");
    EXPECT_EQ(tr("greet", {{"name", "Ana"}, {"count", -5}}), "Hi Ana, you have -5 messages");
    // The largest 32-bit unsigned value; narrowed to a signed 32-bit integer it would print as -1.
    EXPECT_EQ(tr("greet", {{"name", "Ana"}, {"count", 4294967295u}}),
              "Hi Ana, you have 4294967295 messages");
    Args replaced{{"name", "first"}};
    // Setting a name again replaces its value, so "first" must not show up.
    replaced.set("name", "second").set("count", 0);
    EXPECT_EQ(tr("greet", replaced), "Hi second, you have 0 messages");

    EXPECT_EQ(tr("greet", {{"count", 2}}), "Hi {$name}, you have 2 messages");
    // The count covers the whole test, so the complete calls above gave no such warning.
    EXPECT_EQ(log_.count("warning i18n: format error in `greet`: "), 1u);
    // The line break comes out as a bare \n without the indentation, though the source has \r\n
    // and four spaces.
    EXPECT_EQ(tr("two-lines", {{"current", "0.3.0"}, {"latest", "0.4.0"}}),
              "Your version: 0.3.0\nLatest version: 0.4.0");
}

TEST_F(TranslatorTest, EnglishAndUnknownCodesHoldNoFallback) {
    // An unknown or empty code lands on English, which is itself the fallback and so needs no
    // second set of texts.
    for (const char* code : {"en", "de-DE", ""}) {
        init(code, FIXTURE);
        EXPECT_EQ(state_info()->locale, "en") << code;
        EXPECT_FALSE(state_info()->has_fallback) << code;
    }
}

TEST_F(TranslatorTest, EveryInitLogsTheLocaleLine) {
    init("pt-BR");
    // Repeating the current locale is not skipped: it logs the line again.
    init("pt-BR");
    EXPECT_EQ(log_.count("info i18n: locale set to pt-BR"), 2u);
    EXPECT_EQ(tr("quit"), "Sair");
}

TEST_F(TranslatorTest, RealEnglishTextsCarryExactBytes) {
    init("en");
    EXPECT_EQ(tr("users-count", {{"count", 3}}), "Users: 3");
    EXPECT_EQ(tr("update-version-info", {{"current", "0.3.0"}, {"latest", "0.3.1"}}),
              "Your version: 0.3.0\nLatest version: 0.3.1");
    EXPECT_EQ(tr("status-connecting"), "Connecting ...");
    EXPECT_EQ(tr("language-note"),
              "Applies immediately. Windows that are already open update when\n"
              "reopened, and chat history keeps its original language.");
    EXPECT_EQ(tr("audio-sensitivity-line", {{"name", "Low"}, {"threshold", "0.020"}}),
              "Sensitivity: Low  (threshold: 0.020 RMS)");
    // The prefix matches a warning of any kind, so no lookup above was missing or badly formatted.
    EXPECT_EQ(log_.count("warning "), 0u);
}

}  // namespace
}  // namespace i18n
