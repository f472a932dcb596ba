#pragma once

// The emoji catalogue with its shortcodes, the embedded pictures, and the lookups built from
// them on first use (read-only afterwards).

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <FL/Fl_RGB_Image.H>

namespace ui::emoji {

struct EmojiEntry {
    std::string_view shortcode;
    std::string_view emoji;  // U+FE0F included where the emoji has it
    std::string_view category;
};

struct EmojiImage {
    std::string emoji;
    std::span<const std::uint8_t> png;  // 72 x 72
};

// 343 rows in picker order, seven contiguous categories.
std::span<const EmojiEntry> catalogue();

// 339 rows, one per distinct emoji, sorted by the emoji's UTF-8 bytes.
std::span<const EmojiImage> images();

const std::unordered_map<std::string_view, std::string_view>& shortcode_map();
const std::unordered_map<std::string_view, std::span<const std::uint8_t>>& emoji_image_map();
// First character (its UTF-8 bytes) to the emoji beginning with it, longest first.
const std::unordered_map<std::string_view, std::vector<std::string_view>>& emoji_index();

// Every known ":name:" replaced by its emoji; a failed name keeps its ':' and the scan goes on
// right after it, so its closing colon can open the next shortcode.
std::string expand_shortcodes(std::string_view text);

// The emoji's picture as a size x size RGBA image (depth 4, straight alpha); nullptr for text
// that is not exactly one catalogue emoji, or a picture that does not decode.
std::unique_ptr<Fl_RGB_Image> render_emoji(std::string_view emoji, int size);

}  // namespace ui::emoji
