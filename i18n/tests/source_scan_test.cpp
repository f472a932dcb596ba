// The source reading that the message-file tests rely on: a literal it missed would go
// unchecked there.

#include "source_scan.hpp"

#include <gtest/gtest.h>

namespace i18n::testing {
namespace {

TEST(SourceScan, StringLiteralsLeaveOutCommentsAndCharacterLiterals) {
    struct Case {
        const char* text;
        std::vector<std::string> literals;
    };
    // The ' in 1'000'000 follows a run that starts with a digit, so it is a separator; in U' ' the
    // run starts with a letter, so it opens a character literal. Escapes stay as written: the
    // backslash in `esc \" q` is kept. R"x(a)"b)x" ends only at )x", not at the first )".
    const Case cases[] = {
        {R"(tr("a-b"); // "c-d")", {"a-b"}},
        {R"(/* "x" */ f("y");)", {"y"}},
        {R"(char q = '"'; "z";)", {"z"}},
        {R"(char q = '\''; "z";)", {"z"}},
        {R"(n = 1'000'000; m = 0xFF'FF; "w";)", {"w"}},
        {R"(c = U' '; "k";)", {"k"}},
        {R"(s = "esc \" q"; "n";)", {R"(esc \" q)", "n"}},
        {"s = R\"(raw \"q\")\"; \"n\";", {"raw \"q\"", "n"}},
        {"s = R\"x(a)\"b)x\"; \"n\";", {"a)\"b", "n"}},
        {"url = \"https://a.b\"; \"n\";", {"https://a.b", "n"}},
    };
    for (const auto& each : cases) {
        EXPECT_EQ(string_literals(each.text), each.literals) << each.text;
    }
}

TEST(SourceScan, TrCallIdsAreTheLiteralIdsGivenToTr) {
    const std::string text =
        R"(i18n::tr("a-b"); str("c"); tr( "d"); tr(key); xtr("e"); tr("F"); tr("g", {});)";
    // str and xtr drop out because a letter precedes "tr(", key has no quote and "F" is not
    // lowercase.
    EXPECT_EQ(tr_call_ids(text), (std::vector<std::string>{"a-b", "d", "g"}));
    EXPECT_TRUE(translates(text));
    EXPECT_FALSE(translates(R"(str("c"); xtr("e");)"));
}

}  // namespace
}  // namespace i18n::testing
