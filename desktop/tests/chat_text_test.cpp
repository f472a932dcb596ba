/*
 * Checks how a chat message becomes positioned text. A message is first cut into segments, plain
 * or link, and the segments are then broken into pieces with an x, a y and a width. Layout takes
 * its text measure as an argument, so a stub of ten pixels per character replaces real fonts and
 * the expected positions can be worked out by hand. Emoji keep a width of 17 whatever the stub
 * says.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/ui/chat_text.hpp"

namespace desktop::chat {
namespace {

using ::testing::ElementsAre;

MessageSegment plain(std::string text) {
    return {std::move(text), std::nullopt, TextStyle::Text};
}
MessageSegment link(std::string text, std::string target) {
    return {std::move(text), std::move(target), TextStyle::Link};
}

TEST(SegmentMessage, FindsLinksAndKeepsWhatSurroundsThem) {
    struct Case {
        const char* text;
        std::vector<MessageSegment> segments;
    };
    const Case cases[] = {
        {"see http://a.org/x).",
         {plain("see "), link("http://a.org/x", "http://a.org/x"), plain(").")}},
        {"http://", {plain("http://")}},
        {"http://.", {plain("http://.")}},  // 7 bytes once stripped
        {"http://a", {link("http://a", "http://a")}},
        {"WWW.EXAMPLE.COM", {link("WWW.EXAMPLE.COM", "https://WWW.EXAMPLE.COM")}},
        {"www.", {plain("www.")}},
        {"HTTPS://X.ORG", {link("HTTPS://X.ORG", "HTTPS://X.ORG")}},
        {"a www.b.c, d", {plain("a "), link("www.b.c", "https://www.b.c"), plain(", d")}},
        {"ftp://x.org and mailto:me", {plain("ftp://x.org and mailto:me")}},
        {"x https://a.b/?q=1\"']:;?!",
         {plain("x "), link("https://a.b/?q=1", "https://a.b/?q=1"), plain("\"']:;?!")}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(segment_message(c.text, TextStyle::Text), c.segments);
    }
}

TEST(SegmentMessage, PlainRunsTakeTheGivenStyleAndTabsOrNoBreakSpacesSeparateWords) {
    const auto segments = segment_message("joined\u00a0www.x.org", TextStyle::System);
    // The no-break space ends the first word, so the address is recognised; the space itself stays
    // in the plain segment, which leaves two segments.
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].style, TextStyle::System);
    EXPECT_EQ(segments[1].link, "https://www.x.org");
    // Blank runs are returned as words of their own, so joining the parts gives back the input.
    EXPECT_THAT(split_whitespace_words("a \t b\u3000c\u2028"),
                ElementsAre("a", " \t ", "b", "\u3000", "c", "\u2028"));
}

// Ten pixels per character, whatever the style.
double stub_measure(std::string_view text, TextStyle) {
    double width = 0;
    // Steps by whole characters, so a multi-byte one such as the bare heart counts as 10 pixels,
    // not 30.
    for (std::size_t at = 0; at < text.size(); at += char_length(text.substr(at))) {
        width += 10;
    }
    return width;
}

// The part of a layout piece that the position tests compare; link and style are left out and
// checked separately.
struct Placed {
    std::string text;
    int x, y, width;
    bool is_emoji;
    bool operator==(const Placed&) const = default;
};

std::vector<Placed> placed(const Layout& layout) {
    std::vector<Placed> out;
    for (const auto& piece : layout.pieces) {
        out.push_back({piece.text, piece.x, piece.y, piece.width, piece.is_emoji});
    }
    return out;
}

// Lets a failed comparison print the pieces readably instead of as raw bytes.
std::ostream& operator<<(std::ostream& os, const Placed& p) {
    return os << '{' << p.text << ' ' << p.x << ',' << p.y << ' ' << p.width
              << (p.is_emoji ? " emoji}" : "}");
}

TEST(WrapLines, PlacesPiecesOnLinesOf19Pixels) {
    struct Case {
        const char* name;
        std::string text;
        int width;
        std::vector<Placed> pieces;
        int height;
    };
    // Blanks advance x without making a piece: after "a" at 0, two blanks put "b" at 30. A word
    // moves down when its end would pass the width: 30 + 10 + 30 is 70, over 60. The same goes for
    // an emoji, 30 + 17 being over 40. The height is 19 per line, with empty lines included.
    const Case cases[] = {
        {"line feeds advance the line",
         "a\n\nb",
         200,
         {{"a", 0, 0, 10, false}, {"b", 0, 38, 10, false}},
         57},
        {"leading blanks take no room",
         "   a  b",
         200,
         {{"a", 0, 0, 10, false}, {"b", 30, 0, 10, false}},
         19},
        {"a word that does not fit moves down",
         "abc def",
         60,
         {{"abc", 0, 0, 30, false}, {"def", 0, 19, 30, false}},
         38},
        {"blanks at the start of a new line are dropped",
         "abcde\n  fg",
         200,
         {{"abcde", 0, 0, 50, false}, {"fg", 0, 19, 20, false}},
         38},
        {"a word wider than the text is broken by characters",
         "abcdefghij",
         40,
         {{"abcd", 0, 0, 40, false}, {"efgh", 0, 19, 40, false}, {"ij", 0, 38, 20, false}},
         57},
        {"a width below 40 counts as 40",
         "abcde",
         30,
         {{"abcd", 0, 0, 40, false}, {"e", 0, 19, 10, false}},
         38},
        {"adjoining emoji are two pieces",
         "😀😃",
         200,
         {{"😀", 0, 0, 17, true}, {"😃", 17, 0, 17, true}},
         19},
        {"the sequence with its selector wins; the bare heart is text",
         "x❤️❤",
         200,
         {{"x", 0, 0, 10, false}, {"❤️", 10, 0, 17, true}, {"❤", 27, 0, 10, false}},
         19},
        {"an emoji at the end of a full line moves down",
         "abc😀",
         40,
         {{"abc", 0, 0, 30, false}, {"😀", 0, 19, 17, true}},
         38},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto layout =
            wrap_lines({{c.text, std::nullopt, TextStyle::Text}}, c.width, stub_measure);
        EXPECT_EQ(placed(layout), c.pieces);
        EXPECT_EQ(layout.height, c.height);
    }
}

TEST(WrapLines, PiecesCarryTheirSegmentsLinkAndStyle) {
    const auto layout =
        wrap_lines(segment_message("go www.a.bc now", TextStyle::Text), 400, stub_measure);
    ASSERT_EQ(layout.pieces.size(), 3u);
    EXPECT_EQ(layout.pieces[0].style, TextStyle::Text);
    EXPECT_EQ(layout.pieces[1].style, TextStyle::Link);
    EXPECT_EQ(layout.pieces[1].link, "https://www.a.bc");
    // "go" takes 20 pixels and the blank 10, so the link starts at 30.
    EXPECT_EQ(layout.pieces[1].x, 30);
    EXPECT_FALSE(layout.pieces[2].link);
    // A message without segments still takes the height of one line.
    EXPECT_EQ(wrap_lines({}, 100, stub_measure).height, 19);
}

}  // namespace
}  // namespace desktop::chat
