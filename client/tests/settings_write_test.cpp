/*
 * Pins the text that write_settings_text makes of a settings record and checks that
 * read_settings_text turns it back into an equal record. Two fixed records are compared byte for
 * byte with golden files, and random ones go from record to text, back to a record and to text
 * again. A change of the format therefore has to be made in the writer, the reader and the golden
 * files together.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <string>

#include "client/config/settings_file.hpp"

namespace client::config {
namespace {

// Binary mode keeps the line ends as stored. A missing file gives an empty string, which then
// shows up as a mismatch.
std::string golden(const char* name) {
    std::ifstream in(std::string(CLIENT_GOLDEN_DIR) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A failed write marks the test as failed and gives an empty string, so the caller's comparison
// still runs.
std::string written(const Settings& settings) {
    auto text = write_settings_text(settings);
    EXPECT_TRUE(text.ok());
    return text.ok() ? *text : std::string();
}

Settings every_member_set() {
    Settings s;
    // Covers the short escapes, control characters without one, and characters of two and four
    // UTF-8 bytes.
    s.user.nickname = "Quote\" Back\\ \b\f\n\r\t \x01\x1f \u00e9 \U0001F3A7";
    s.server = {"[::1]:6000", "https://voice.example.org/token", "dHZwAQ=="};
    s.audio = {{"USB Mic", 0.75F}, {"Headphones", 2.0F}, 0.005F};
    s.window = {1280, 720, -1920, -8};
    s.keybinds = {};
    s.peer_settings = {{"Ana", {1.0F, false}}, {"Bo\"b", {0.75F, true}}};
    s.language = "es-AR";
    return s;
}

TEST(WriteSettingsText, DefaultRecordMatchesItsGoldenFile) {
    EXPECT_EQ(written(default_settings()), golden("default.json"));
}

TEST(WriteSettingsText, EveryMemberSetMatchesItsGoldenFile) {
    const std::string text = golden("full.json");
    EXPECT_EQ(written(every_member_set()), text);
    EXPECT_EQ(read_settings_text(text), every_member_set());
}

TEST(WriteSettingsText, FloatsTakeTheirShortestSingleFormWithAFraction) {
    struct Row {
        float value;
        const char* text;
    };
    const Row rows[] = {
        {1.0F, "1.0"},
        {0.005F, "0.005"},
        {0.75F, "0.75"},
        {2.0F, "2.0"},
        {-0.0F, "-0.0"},
        {100.0F, "100.0"},
        {0.1F, "0.1"},
        {1e-45F, "1e-45"},
        {std::numeric_limits<float>::max(), "3.4028235e+38"},
        {std::numeric_limits<float>::infinity(), "null"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
    };
    // 0.1F widened to double would print as 0.10000000149011612; the shortest text that reads back
    // as the same float is 0.1. Infinity and NaN become null because JSON has no numbers for them.
    for (const Row& row : rows) {
        Settings s = default_settings();
        s.audio.output.gain = row.value;
        // The line end closes the match, so a value with further digits would not pass.
        EXPECT_NE(written(s).find(std::string("\"gain\": ") + row.text + "\n"), std::string::npos)
            << row.text;
    }
}

TEST(WriteSettingsText, RefusesTextThatCouldNotBeReadBack) {
    Settings s = default_settings();
    // 0xC3 opens a two-byte character that never ends. It stands in a key here, so keys must be
    // checked as well as values.
    s.peer_settings["\xc3"] = {};
    EXPECT_FALSE(write_settings_text(s).ok());
}

TEST(WriteSettingsText, UnknownMembersAreGoneAfterASave) {
    const auto read = read_settings_text(
        R"({"theme": "dark", "window": {"width": 5, "height": 6, "opacity": 0.5}})");
    ASSERT_TRUE(read);
    const std::string text = written(*read);
    EXPECT_EQ(text.find("theme"), std::string::npos);
    EXPECT_EQ(text.find("opacity"), std::string::npos);
}

// Random records over the whole value ranges, texts full of escapes and multi-byte
// characters.
class RandomSettings {
  public:
    // The whole sequence of records follows from the seed, so a failing record comes back on the
    // next run with the same standard library.
    explicit RandomSettings(unsigned seed) : rng_(seed) {}

    Settings make() {
        Settings s;
        s.user.nickname = text();
        s.server = {text(), maybe_text(), maybe_text()};
        s.audio = {{maybe_text(), real()}, {maybe_text(), real()}, real()};
        s.window = {integer(), integer(), maybe_integer(), maybe_integer()};
        for (int n = pick(4); n > 0; --n) {
            s.keybinds.push_back({static_cast<KeybindAction>(pick(3)), text()});
        }
        // Equal names overwrite each other, so the map can end up with fewer entries than were
        // drawn.
        for (int n = pick(4); n > 0; --n) {
            s.peer_settings[text()] = {real(), pick(1) == 1};
        }
        s.language = maybe_text();
        return s;
    }

  private:
    int pick(int max) { return std::uniform_int_distribution<int>(0, max)(rng_); }

    std::string text() {
        static const char* const pieces[] = {
            "a",  "Z",    " ",    "\"",   "\\",     "/",      "\b",         "\f", "\n", "\r",
            "\t", "\x01", "\x1f", "\x7f", "\u00e9", "\u20ac", "\U0001F3A7", "F7", "+"};
        std::string out;
        for (int n = pick(8); n > 0; --n) {
            // The upper bound of pick is inclusive, hence the size minus one: 19 pieces give
            // indexes 0 to 18.
            out += pieces[pick(std::size(pieces) - 1)];
        }
        return out;
    }
    std::optional<std::string> maybe_text() {
        // Absent in one of three cases. A present text can still be empty, which must stay
        // distinct from absent.
        return pick(2) == 0 ? std::nullopt : std::optional(text());
    }
    float real() {
        while (true) {
            // Random bits reach subnormals and both zeros. Infinity and NaN are drawn again, since
            // they are written as null and could not read back equal.
            const float value = std::bit_cast<float>(static_cast<std::uint32_t>(rng_()));
            if (std::isfinite(value)) {
                return value;
            }
        }
    }
    std::int32_t integer() { return static_cast<std::int32_t>(rng_()); }
    std::optional<std::int32_t> maybe_integer() {
        return pick(2) == 0 ? std::nullopt : std::optional(integer());
    }

    std::mt19937 rng_;
};

TEST(WriteSettingsText, RandomRecordsReadBackEqual) {
    RandomSettings random(20261215);
    for (int i = 0; i < 300; ++i) {
        const Settings original = random.make();
        const std::string text = written(original);
        const auto read = read_settings_text(text);
        ASSERT_TRUE(read) << text;
        EXPECT_EQ(*read, original) << text;
        // Floats bit for bit (== would take -0.0 for 0.0): the texts must agree too.
        EXPECT_EQ(written(*read), text);
    }
}

}  // namespace
}  // namespace client::config
