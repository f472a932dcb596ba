/*
 * Checks the emoji tables and the functions built on them: the catalogue and its pictures,
 * shortcode expansion, rendering at a given size, and the lookup maps. The exact row and picture
 * counts are fixed here, so a change to the emoji data has to change these numbers too. The
 * catalogue also serves as test input, as its rows are run through the picture map and the
 * shortcode expansion.
 */
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "ui/emoji.hpp"
#include "ui/png.hpp"

namespace ui::emoji {
namespace {

TEST(EmojiCatalogue, SevenContiguousCategoriesOf343Rows) {
    const auto rows = catalogue();
    // Fatal on purpose: the loop below indexes 343 rows, the sum of the expected counts, without
    // checking bounds.
    ASSERT_EQ(rows.size(), 343u);
    const std::vector<std::pair<std::string_view, int>> expected{
        {"Smileys", 87}, {"Gestures", 35}, {"Hearts", 16}, {"Nature", 54},
        {"Food", 39},    {"Objects", 81},  {"Symbols", 31}};
    std::size_t at = 0;
    for (const auto& [category, count] : expected) {
        for (int i = 0; i < count; ++i, ++at) {
            EXPECT_EQ(rows[at].category, category) << rows[at].shortcode;
        }
    }
    std::set<std::string_view> shortcodes, emoji;
    std::map<std::string_view, int> uses;
    for (const auto& row : rows) {
        EXPECT_TRUE(shortcodes.insert(row.shortcode).second) << row.shortcode;
        EXPECT_LE(row.shortcode.size(), 30u);
        emoji.insert(row.emoji);
        ++uses[row.emoji];
    }
    // 343 rows over 339 distinct emoji leave four extra uses. Four emoji with exactly two
    // shortcodes account for them, so none can have three.
    EXPECT_EQ(emoji.size(), 339u);
    int doubled = 0;
    for (const auto& [e, n] : uses) {
        doubled += n == 2 ? 1 : 0;
    }
    EXPECT_EQ(doubled, 4);
    EXPECT_EQ(shortcode_map().at("heart"), "\u2764\ufe0f");
    EXPECT_EQ(shortcode_map().at("v"), "\u270c\ufe0f");
}

TEST(EmojiImages, OnePicturePerEmojiSortedAndDecodingAt72) {
    const auto pictures = images();
    ASSERT_EQ(pictures.size(), 339u);
    for (std::size_t i = 1; i < pictures.size(); ++i) {
        // Strictly less also rules out duplicates. Together with the lookup of the catalogue's 339
        // distinct emoji below, it makes pictures and emoji match one to one.
        EXPECT_LT(pictures[i - 1].emoji, pictures[i].emoji);
    }
    for (const auto& row : catalogue()) {
        EXPECT_TRUE(emoji_image_map().contains(row.emoji)) << row.shortcode;
    }
    for (const auto& picture : pictures) {
        const auto decoded = decode_png(picture.png);
        ASSERT_TRUE(decoded.ok()) << picture.emoji;
        EXPECT_EQ(decoded->width, 72);
        EXPECT_EQ(decoded->height, 72);
    }
}

TEST(ShortcodeExpansion, ReplacesKnownNamesAndKeepsEverythingElse) {
    struct Case {
        std::string_view text;
        std::string_view expected;
    };
    // 41 letters between two colons, longer than the 30 bytes the catalogue test allows for a
    // shortcode. The string must outlive `cases`, which holds only views of it.
    std::string long_name(43, 'a');
    long_name.front() = long_name.back() = ':';
    const Case cases[] = {
        {"hi :joy:", "hi \U0001F602"},
        {":JOY: :Joy:", "\U0001F602 \U0001F602"},
        {":notanemoji: :smile:", ":notanemoji: \U0001F604"},
        {":nope::joy:", ":nope:\U0001F602"},  // the closing colon opens the next shortcode
        {":x::joy:", "\u274C\U0001F602"},     // "x" is the cross mark
        {"::", "::"},
        {":two words:", ":two words:"},
        {long_name, long_name},
        {":", ":"},
        {"a:b", "a:b"},
        {"ends with :joy", "ends with :joy"},
        {":+1: :thumbsup: :-1:", "\U0001F44D \U0001F44D \U0001F44E"},
        {"time 10:30:joy:", "time 10:30\U0001F602"},
        {"no colon at all", "no colon at all"},
        {":100::8ball:", "\U0001F4AF\U0001F3B1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(expand_shortcodes(c.text), c.expected) << c.text;
    }
    // A round trip over the real data: each shortcode in the catalogue, wrapped in colons, must
    // expand to the emoji of its own row.
    for (const auto& row : catalogue()) {
        std::string code(1, ':');  // appended piecewise: GCC 12 warns falsely on ":" + s + ":"
        code.append(row.shortcode).push_back(':');
        EXPECT_EQ(expand_shortcodes(code), row.emoji);
    }
}

TEST(EmojiRender, SizesAsAskedAndNothingForUnknownText) {
    for (int size : {17, 20, 24, 72}) {
        const auto picture = render_emoji("\U0001F3A4", size);
        ASSERT_NE(picture, nullptr) << size;
        EXPECT_EQ(picture->w(), size);
        EXPECT_EQ(picture->h(), size);
        EXPECT_EQ(picture->d(), 4);
    }
    // At 72 the decoded pixels are used as they are.
    const auto full = render_emoji("\U0001F602", 72);
    const auto decoded = decode_png(emoji_image_map().at("\U0001F602"));
    ASSERT_TRUE(decoded.ok());
    EXPECT_TRUE(std::equal(decoded->pixels.begin(), decoded->pixels.end(),
                           reinterpret_cast<const std::uint8_t*>(full->data()[0])));

    // The text must be exactly one known emoji. A heart without its variation selector, two emoji
    // in a row, a bare shortcode name and the empty string give no picture.
    for (std::string_view text : {"hello", "\u2764", "\U0001F602\U0001F602", "", "joy"}) {
        EXPECT_EQ(render_emoji(text, 24), nullptr) << text;
    }
    EXPECT_EQ(render_emoji("\U0001F602", 0), nullptr);
}

// The index maps a first character to the emoji that begin with it. Longest first matters to a
// reader that takes the first match: a short emoji placed earlier would hide a longer one that
// starts with the same bytes.
TEST(EmojiIndex, ListsVariantsByFirstCharacterLongestFirst) {
    const auto& heart = emoji_index().at("\u2764");
    EXPECT_NE(std::find(heart.begin(), heart.end(), "\u2764\ufe0f"), heart.end());
    // The bare heart is a key of the index but has no picture; only the form with the variation
    // selector does.
    EXPECT_FALSE(emoji_image_map().contains("\u2764"));
    for (const auto& [first, list] : emoji_index()) {
        for (std::size_t i = 1; i < list.size(); ++i) {
            EXPECT_GE(list[i - 1].size(), list[i].size());
        }
        for (const auto e : list) {
            EXPECT_EQ(e.substr(0, first.size()), first);
        }
    }
}

TEST(EmojiLookups, TwoThreadsFirstUseShareOneBuild) {
    const void* seen[2][3] = {};
    // The two threads ask for the maps in opposite order, so that their first uses can overlap on
    // different maps. Equal addresses show that both got the same object.
    std::jthread a([&] {
        seen[0][0] = &shortcode_map();
        seen[0][1] = &emoji_image_map();
        seen[0][2] = &emoji_index();
    });
    std::jthread b([&] {
        seen[1][2] = &emoji_index();
        seen[1][1] = &emoji_image_map();
        seen[1][0] = &shortcode_map();
    });
    // Both joins must come before `seen` is read, since the threads write to it without a lock.
    a.join();
    b.join();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(seen[0][i], seen[1][i]);
    }
    EXPECT_EQ(shortcode_map().size(), 343u);
    EXPECT_EQ(emoji_image_map().size(), 339u);
}

}  // namespace
}  // namespace ui::emoji
