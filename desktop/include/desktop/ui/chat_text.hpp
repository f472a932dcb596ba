#pragma once

// Chat text without widgets: cutting a message into styled segments with its links, and
// laying the segments out in lines of pieces for a text width.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop::chat {

enum class TextStyle : std::uint8_t { Time = 0, Name = 1, Text = 2, Link = 3, System = 4 };

struct MessageSegment {
    std::string text;
    std::optional<std::string> link;  // the address to open; only for Link
    TextStyle style = TextStyle::Text;
    bool operator==(const MessageSegment&) const = default;
};

// One drawable run on one line; x from the left of the text area, y the top of its line.
struct LayoutPiece {
    std::string text;
    std::optional<std::string> link;
    int x = 0;
    int y = 0;
    int width = 0;
    bool is_emoji = false;
    TextStyle style = TextStyle::Text;
};

struct Layout {
    std::vector<LayoutPiece> pieces;
    int height = 0;
};

inline constexpr int LINE_HEIGHT = 19;
inline constexpr int EMOJI_SIZE = 17;
inline constexpr int MIN_TEXT_WIDTH = 40;

// The width of a text in a style, in pixels; the real one measures with FLTK's fonts.
using Measure = std::function<double(std::string_view text, TextStyle style)>;

// Unicode White_Space at the start of `text`: its byte length, 0 when it is not whitespace.
std::size_t whitespace_length(std::string_view text);

// Byte length of the UTF-8 character at the start of `text` (1 for a stray byte).
std::size_t char_length(std::string_view text);

// Maximal runs of whitespace and of non-whitespace, alternating, covering the whole text.
std::vector<std::string_view> split_whitespace_words(std::string_view text);

// Plain runs in `style`, http, https and www links in Link style.
std::vector<MessageSegment> segment_message(std::string_view text, TextStyle style);

Layout wrap_lines(const std::vector<MessageSegment>& segments, int text_width,
                  const Measure& measure);

}  // namespace desktop::chat
