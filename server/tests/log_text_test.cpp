/*
 * Checks, pair by pair, that escape_log_text spells out control characters and passes other bytes
 * through, even a broken UTF-8 sequence.
 */
#include "log_text.hpp"

#include <gtest/gtest.h>

namespace server {
namespace {

TEST(LogText, ControlCharactersBecomeVisibleEscapes) {
    // The string with the nul needs its length, 3 + 1 + 3 = 7, because a plain literal would end
    // at the nul.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain text", "plain text"},
        {"line\nfeed", "line\\nfeed"},
        {"tab\tcr\r", "tab\\tcr\\r"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"\x1b[31mred", "\\x1B[31mred"},
        {"del\x7f", "del\\x7F"},
        {"next\u0085line csi\u009b", "next\\u0085line csi\\u009B"},
        {"\u0080\u009f", "\\u0080\\u009F"},
        // Printable text beyond ASCII stays as it is, U+00A0 and U+00FF included.
        {"caf\u00e9 \u00a0\u00ff \u2028", "caf\u00e9 \u00a0\u00ff \u2028"},
        {"lone lead \xc2", "lone lead \xc2"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(escape_log_text(input), expected) << input;
    }
}

}  // namespace
}  // namespace server
