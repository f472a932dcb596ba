/*
 * Tests the Fluent parser and Bundle together on small sources written in the tests. Most go
 * through two helpers: one parses a source into a bundle, the other formats a message and turns a
 * missing text into a visible marker. The cases cover line joining, comments, recovery after
 * errors, placeables and clashing definitions.
 */
#include <gtest/gtest.h>

#include "i18n/fluent.hpp"

namespace i18n::fluent {
namespace {

// errors_out is overwritten, not added to, so after each call it holds the errors of that call
// alone.
std::string format(const Bundle& bundle, std::string_view id, const Args& args = {},
                   std::vector<std::string>* errors_out = nullptr) {
    std::vector<std::string> errors;
    auto text = bundle.format(id, args, errors);
    if (errors_out) {
        *errors_out = errors;
    }
    return text.value_or("<none>");
}

// Clashes are dropped here; the test for them calls add() itself.
Bundle bundle_of(std::string_view source) {
    Bundle bundle("en");
    (void)bundle.add(parse(source));
    return bundle;
}

// In "two" the common indentation is 4, so the line indented by 6 keeps two spaces, and the line
// holding only "\r\n" becomes an empty one. Spaces at the end of a value go once the '\r' is off.
TEST(FluentParse, CrLfMultilineValuesDropIndentAndCarriageReturns) {
    const auto bundle = bundle_of(
        "two =\r\n"
        "    first line\r\n"
        "      indented more\r\n"
        "\r\n"
        "    after a blank\r\n"
        "inline = starts here\r\n"
        "    and goes on   \r\n"
        "plain = text   \r\n");
    EXPECT_EQ(format(bundle, "two"), "first line\n  indented more\n\nafter a blank");
    EXPECT_EQ(format(bundle, "inline"), "starts here\nand goes on");
    EXPECT_EQ(format(bundle, "plain"), "text");
}

// The last line, a lone '#', counts as a fourth comment with empty text.
TEST(FluentParse, CommentsOfEveryLevelAreKept) {
    const auto resource = parse("### file\n## section\n# message note\nid = x\n#\n");
    ASSERT_EQ(resource.comments.size(), 4u);
    EXPECT_EQ(resource.comments[0].level, 3);
    EXPECT_EQ(resource.comments[1].level, 2);
    EXPECT_EQ(resource.comments[1].text, "section");
    EXPECT_EQ(resource.comments[2].level, 1);
    EXPECT_EQ(resource.comments[3].text, "");
    EXPECT_TRUE(resource.errors.empty());
    EXPECT_EQ(resource.entries.size(), 1u);
}

// Each source has one fault before a good entry, and must give exactly one error and keep that
// entry. In the selector case the " }" line lowers the common indentation to 1, so the '*' line
// isn't taken for a variant key and the error comes from "->".
TEST(FluentParse, JunkIsReportedAndParsingRecoversAtTheNextEntry) {
    struct Case {
        const char* name;
        const char* source;
    };
    const Case cases[] = {
        {"no equals sign", "broken value\n  more junk\ngood = fine\n"},
        {"indented start", "  stray\ngood = fine\n"},
        {"unclosed placeable", "bad = { $x\ngood = fine\n"},
        {"unbalanced brace", "bad = a } b\ngood = fine\n"},
        {"selector", "bad = { $n ->\n   *[other] x\n }\ngood = fine\n"},
        {"variant line", "bad = x\n   *[other] y\ngood = fine\n"},
        {"nested placeable", "bad = { { $x } }\ngood = fine\n"},
        {"four hashes", "#### no\ngood = fine\n"},
        {"hash without blank", "#no\ngood = fine\n"},
        {"empty message", "bad =\ngood = fine\n"},
        {"term without value", "-bad =\n    .attr = x\ngood = fine\n"},
        {"bad escape", "bad = { \"\\q\" }\ngood = fine\n"},
    };
    for (const auto& c : cases) {
        const auto resource = parse(c.source);
        EXPECT_EQ(resource.errors.size(), 1u) << c.name;
        ASSERT_EQ(resource.entries.size(), 1u) << c.name;
        EXPECT_EQ(resource.entries[0].id, "good") << c.name;
    }
}

TEST(FluentFormat, PlaceablesResolveOrRenderAsFluentDoes) {
    const auto bundle = bundle_of(
        "-brand = Tavrune\n"
        "other = the other\n"
        "vars = { $name } has { $count } ({ $neg })\n"
        "refs = { -brand } and { other }\n"
        "literals = { \"quoted \\\"x\\\" \\u00e9\" } { 42 }\n"
        "unknown = { $missing } { nobody } { -nothing }\n"
        "attrs-only =\n"
        "    .title = only an attribute\n"
        "cycle-a = { cycle-b }\n"
        "cycle-b = { cycle-a }\n");
    // Both numbers lie at the edge of 32 bits, 4294967295 being the largest unsigned value, so
    // cutting them to a signed int would show for the first.
    const Args args{{"name", std::string("Ana")},
                    {"count", std::int64_t{4294967295}},
                    {"neg", std::int64_t{-2147483648LL}}};
    EXPECT_EQ(format(bundle, "vars", args), "Ana has 4294967295 (-2147483648)");
    EXPECT_EQ(format(bundle, "refs"), "Tavrune and the other");
    EXPECT_EQ(format(bundle, "literals"), "quoted \"x\" \xc3\xa9 42");

    // Each reference that can't be resolved is printed in its source form and adds one error,
    // three in all.
    std::vector<std::string> errors;
    EXPECT_EQ(format(bundle, "unknown", {}, &errors), "{$missing} {nobody} {-nothing}");
    EXPECT_EQ(errors.size(), 3u);

    EXPECT_EQ(format(bundle, "attrs-only"), "<none>");
    EXPECT_EQ(format(bundle, "absent"), "<none>");
    // A message with attributes only exists, although formatting it gives no text.
    EXPECT_TRUE(bundle.has_message("attrs-only"));

    // A reference cycle ends with an error instead of running away.
    format(bundle, "cycle-a", {}, &errors);
    EXPECT_FALSE(errors.empty());
}

// Exact equality would fail if invisible direction marks were put around the argument.
TEST(FluentFormat, ArgumentTextIsInsertedWithoutIsolationMarks) {
    const auto bundle = bundle_of("users = Users: { $count }\n");
    EXPECT_EQ(format(bundle, "users", {{"count", std::int64_t{3}}}), "Users: 3");
}

// Within the first source "a" and "-t" each clash once; the later add() clashes with the "a"
// already in the bundle, and "first" still stands.
TEST(FluentBundle, FirstDefinitionWinsAndEachClashIsReported) {
    Bundle bundle("en");
    auto clashes = bundle.add(parse("a = first\na = second\n-t = x\n-t = y\n"));
    EXPECT_EQ(clashes.size(), 2u);
    clashes = bundle.add(parse("a = third\n"));
    EXPECT_EQ(clashes.size(), 1u);
    EXPECT_EQ(format(bundle, "a"), "first");
}

}  // namespace
}  // namespace i18n::fluent
