/*
 * Turns message text into segments, and segments into positioned pieces for a given width.
 * Segmenting splits the text at white space and takes out the web addresses; wrapping splits each
 * segment again, cuts its words into emoji and plain text, and lets a pen place them line by line.
 * Widths come from the caller's measuring function, so nothing here draws or needs a font. Both
 * stages step through UTF-8 by whole characters, and malformed bytes still move them forward.
 */
#include "desktop/ui/chat_text.hpp"

#include <algorithm>

#include "ui/emoji.hpp"

namespace desktop::chat {

namespace {

// The code point at the start of `text` and its byte length; a stray byte stands for itself.
std::pair<std::uint32_t, std::size_t> decode(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text[0]);
    std::size_t length = 1;
    std::uint32_t point = lead;
    if (lead >= 0xF0 && lead < 0xF8) {
        length = 4;
        point = lead & 0x07;
    } else if (lead >= 0xE0) {
        length = 3;
        point = lead & 0x0F;
    } else if (lead >= 0xC0) {
        length = 2;
        point = lead & 0x1F;
    }
    if (length > text.size()) {
        return {lead, 1};
    }
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[i]);
        if ((next & 0xC0) != 0x80) {
            return {lead, 1};
        }
        point = (point << 6) | (next & 0x3F);
    }
    return {point, length};
}

bool is_white_space(std::uint32_t point) {
    return (point >= 0x09 && point <= 0x0D) || point == 0x20 || point == 0x85 || point == 0xA0 ||
           point == 0x1680 || (point >= 0x2000 && point <= 0x200A) || point == 0x2028 ||
           point == 0x2029 || point == 0x202F || point == 0x205F || point == 0x3000;
}

// Bytes outside A to Z stay as they are, so UTF-8 survives and the length does not change.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    return out;
}

bool is_trailing_punctuation(char c) {
    constexpr std::string_view SET = ",.!\"'):;?]";
    return SET.find(c) != std::string_view::npos;
}

void flush(std::vector<MessageSegment>& out, std::string& buffer, TextStyle style) {
    if (!buffer.empty()) {
        out.push_back({std::move(buffer), std::nullopt, style});
        // A moved-from string has unspecified content, so it is cleared before the caller fills it
        // again.
        buffer.clear();
    }
}

// Places pieces on lines for one text width.
class Pen {
  public:
    // Only a reference to the measuring function is kept, so it must outlive the pen.
    Pen(int text_width, const Measure& measure) : width_(text_width), measure_(measure) {}

    void line_feed() {
        y_ += LINE_HEIGHT;
        x_ = 0;
    }

    void space(std::string_view run, TextStyle style) {
        // White space at the start of a line takes no room, so a wrapped line begins flush left.
        if (x_ > 0) {
            x_ += int(measure_(run, style));
        }
    }

    void emoji(std::string_view text, const MessageSegment& segment) {
        // The test for x_ > 0 keeps a piece that is wider than the line from feeding one empty
        // line after another.
        if (x_ > 0 && x_ + EMOJI_SIZE > width_) {
            line_feed();
        }
        place(text, x_, EMOJI_SIZE, true, segment);
        x_ += EMOJI_SIZE;
    }

    void text(std::string_view text, const MessageSegment& segment) {
        // With a width of 100 and the pen at 80, a word of 30 would reach 110, so it moves to the
        // next line and leaves the pen at 30.
        const int w = int(measure_(text, segment.style));
        if (x_ > 0 && x_ + w > width_) {
            line_feed();
        }
        if (w <= width_) {
            place(text, x_, w, false, segment);
            x_ += w;
            return;
        }
        // Too wide for any line: broken between characters.
        std::string buffer;
        int start = x_;
        // At 10 pixels a character and a width of 100, a word of 25 characters becomes pieces of
        // 10, 10 and 5, and the pen ends at 50. A single character wider than the line is still
        // placed, because a break needs a filled buffer.
        for (std::size_t at = 0; at < text.size();) {
            const std::string_view ch = text.substr(at, char_length(text.substr(at)));
            at += ch.size();
            if (!buffer.empty() &&
                start + int(measure_(buffer, segment.style)) + int(measure_(ch, segment.style)) >
                    width_) {
                place(buffer, start, int(measure_(buffer, segment.style)), false, segment);
                buffer.clear();
                line_feed();
                start = 0;
            }
            buffer += ch;
        }
        const int last = int(measure_(buffer, segment.style));
        place(buffer, start, last, false, segment);
        x_ = start + last;
    }

    // The line the pen stands on counts too, so an empty message is still one line high.
    Layout finish() && { return {std::move(pieces_), y_ + LINE_HEIGHT}; }

  private:
    void place(std::string_view text, int x, int w, bool is_emoji, const MessageSegment& segment) {
        // The piece gets its own copy of the text and link, so it does not depend on the segment
        // afterwards.
        pieces_.push_back({std::string(text), segment.link, x, y_, w, is_emoji, segment.style});
    }

    int width_;
    const Measure& measure_;
    int x_ = 0;
    int y_ = 0;
    std::vector<LayoutPiece> pieces_;
};

// A word cut into emoji pieces (longest candidate of the index first) and the text between.
void place_word(Pen& pen, std::string_view word, const MessageSegment& segment) {
    const auto& index = ui::emoji::emoji_index();
    std::size_t text_start = 0;
    for (std::size_t at = 0; at < word.size();) {
        const std::string_view rest = word.substr(at);
        const std::string_view first = rest.substr(0, char_length(rest));
        std::string_view found;
        if (const auto candidates = index.find(first); candidates != index.end()) {
            for (const auto candidate : candidates->second) {
                if (rest.starts_with(candidate)) {
                    found = candidate;
                    break;
                }
            }
        }
        // No emoji starts here, so the character joins the pending text, which is placed in one
        // piece later.
        if (found.empty()) {
            at += first.size();
            continue;
        }
        if (at > text_start) {
            pen.text(word.substr(text_start, at - text_start), segment);
        }
        pen.emoji(found, segment);
        at += found.size();
        text_start = at;
    }
    if (text_start < word.size()) {
        pen.text(word.substr(text_start), segment);
    }
}

}  // namespace

std::size_t whitespace_length(std::string_view text) {
    if (text.empty()) {
        return 0;
    }
    const auto [point, length] = decode(text);
    return is_white_space(point) ? length : 0;
}

std::size_t char_length(std::string_view text) {
    return text.empty() ? 0 : decode(text).second;
}

// The runs alternate between words and white space and together make up the whole text: "a  b"
// gives "a", "  " and "b". They are views, so `text` must outlive them.
std::vector<std::string_view> split_whitespace_words(std::string_view text) {
    std::vector<std::string_view> runs;
    std::size_t start = 0;
    bool in_space = false;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t space = whitespace_length(text.substr(at));
        const bool is_space = space > 0;
        // Testing at > start keeps text that begins with white space from producing an empty first
        // run.
        if (at > start && is_space != in_space) {
            runs.push_back(text.substr(start, at - start));
            start = at;
        }
        in_space = is_space;
        at += is_space ? space : char_length(text.substr(at));
    }
    if (start < text.size()) {
        runs.push_back(text.substr(start));
    }
    return runs;
}

std::vector<MessageSegment> segment_message(std::string_view text, TextStyle style) {
    std::vector<MessageSegment> out;
    std::string buffer;
    for (const std::string_view run : split_whitespace_words(text)) {
        if (whitespace_length(run) > 0) {
            buffer += run;
            continue;
        }
        // The lower-case copy serves only the prefix tests; the link keeps the case it was typed
        // in. The prefix must open the run, so an address after a bracket stays text.
        const std::string lower = ascii_lower(run);
        const bool http = (lower.size() >= 7 && lower.starts_with("http://")) ||
                          (lower.size() >= 8 && lower.starts_with("https://"));
        const bool www = !http && lower.size() > 4 && lower.starts_with("www.");
        if (!http && !www) {
            buffer += run;
            continue;
        }
        std::size_t end = run.size();
        while (end > 0 && is_trailing_punctuation(run[end - 1])) {
            --end;
        }
        const std::string_view part = run.substr(0, end);
        if (http && part.size() < 8) {
            buffer += run;
            continue;
        }
        flush(out, buffer, style);
        std::string target = http ? std::string(part) : "https://" + std::string(part);
        out.push_back({std::string(part), std::move(target), TextStyle::Link});
        // The punctuation cut from the link starts the next text segment, so no character is lost.
        buffer = std::string(run.substr(end));
    }
    flush(out, buffer, style);
    return out;
}

Layout wrap_lines(const std::vector<MessageSegment>& segments, int text_width,
                  const Measure& measure) {
    // The lower bound keeps a very narrow, or even negative, width from reaching the pen.
    Pen pen(std::max(text_width, MIN_TEXT_WIDTH), measure);
    for (const auto& segment : segments) {
        for (const std::string_view run : split_whitespace_words(segment.text)) {
            if (whitespace_length(run) == 0) {
                place_word(pen, run, segment);
            } else if (run.find('\n') != std::string_view::npos) {
                // Each newline feeds one line, so two in a row leave a blank one; other white
                // space in such a run is dropped.
                for (const char c : run) {
                    if (c == '\n') {
                        pen.line_feed();
                    }
                }
            } else {
                pen.space(run, segment.style);
            }
        }
    }
    return std::move(pen).finish();
}

}  // namespace desktop::chat
