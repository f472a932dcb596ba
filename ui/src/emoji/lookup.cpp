/*
 * Builds lookup tables over the emoji catalogue and the embedded pictures, and uses them to expand
 * shortcodes and render emoji. Picture file names are decoded to UTF-8 and sorted into one table
 * that owns the strings; the picture map and the first-character index hold views into it. Each
 * table is filled once, under its own once_flag, on first use. That table must not change
 * afterwards, or the views would dangle.
 */
#include <algorithm>
#include <mutex>
#include <optional>

#include "catalogue.hpp"
#include "embedded/emoji_pictures.hpp"
#include "ui/png.hpp"

namespace ui::emoji {

namespace {

// Writes one code point as one to four UTF-8 bytes. For 0x2764 the third branch gives E2 9D A4:
// the top 4 bits, then two groups of 6.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// "2764-fe0f.png" -> "❤️".
std::string emoji_of_file(std::string_view name) {
    name = name.substr(0, name.find('.'));
    std::string out;
    while (!name.empty()) {
        const auto dash = name.find('-');
        // Each dash-separated part is a hexadecimal code point. A part that does not start with a
        // hex number makes std::stoul throw.
        append_utf8(out, std::uint32_t(std::stoul(std::string(name.substr(0, dash)), nullptr, 16)));
        name = dash == std::string_view::npos ? std::string_view{} : name.substr(dash + 1);
    }
    return out;
}

// Expects the first byte of a character; a continuation byte would be taken for a two-byte lead.
std::size_t utf8_length(unsigned char lead) {
    return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

bool shortcode_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '_';
}

}  // namespace

std::span<const EmojiEntry> catalogue() {
    return EMOJI_CATALOGUE;
}

std::span<const EmojiImage> images() {
    static std::once_flag once;
    static std::vector<EmojiImage> table;
    std::call_once(once, [] {
        for (const auto& file : embedded::emoji_pictures()) {
            table.push_back({emoji_of_file(file.name), file.bytes});
        }
        // Sorting finishes before any view of these strings is handed out, since moving a short
        // string also moves its characters.
        std::sort(table.begin(), table.end(),
                  [](const EmojiImage& a, const EmojiImage& b) { return a.emoji < b.emoji; });
    });
    return table;
}

const std::unordered_map<std::string_view, std::string_view>& shortcode_map() {
    static std::once_flag once;
    static std::unordered_map<std::string_view, std::string_view> map;
    std::call_once(once, [] {
        for (const auto& entry : EMOJI_CATALOGUE) {
            // emplace keeps the existing entry, so the first row would win if a shortcode occurred
            // twice.
            map.emplace(entry.shortcode, entry.emoji);
        }
    });
    return map;
}

const std::unordered_map<std::string_view, std::span<const std::uint8_t>>& emoji_image_map() {
    static std::once_flag once;
    static std::unordered_map<std::string_view, std::span<const std::uint8_t>> map;
    std::call_once(once, [] {
        for (const auto& image : images()) {
            map.emplace(image.emoji, image.png);
        }
    });
    return map;
}

const std::unordered_map<std::string_view, std::vector<std::string_view>>& emoji_index() {
    static std::once_flag once;
    static std::unordered_map<std::string_view, std::vector<std::string_view>> index;
    std::call_once(once, [] {
        // Calling images() inside this call_once cannot deadlock, because it waits on a different
        // flag.
        for (const auto& image : images()) {
            const std::string_view emoji = image.emoji;
            // The key is a view of the emoji's own leading bytes, so a lookup needs just the first
            // character of the text.
            index[emoji.substr(0, utf8_length(static_cast<unsigned char>(emoji[0])))].push_back(
                emoji);
        }
        for (auto& [first, list] : index) {
            // Longest first lets a caller that takes the first match prefer a full sequence over a
            // shorter emoji that is its prefix. The stable sort keeps byte order among equal
            // lengths.
            std::stable_sort(list.begin(), list.end(), [](std::string_view a, std::string_view b) {
                return a.size() > b.size();
            });
        }
    });
    return index;
}

// In "10:30:smile:", the first colon tries "30". If that is unknown, ':' is written and the scan
// resumes at "30", so the second colon can open "smile".
std::string expand_shortcodes(std::string_view text) {
    if (text.find(':') == std::string_view::npos) {
        return std::string(text);
    }
    const auto& codes = shortcode_map();
    std::string out;
    std::size_t pos = 0;
    while (true) {
        const auto open = text.find(':', pos);
        if (open == std::string_view::npos) {
            out += text.substr(pos);
            return out;
        }
        out += text.substr(pos, open - pos);
        const auto close = text.find(':', open + 1);
        if (close != std::string_view::npos) {
            const auto name = text.substr(open + 1, close - open - 1);
            // The length cap and the character check reject ordinary text between two colons
            // before a string is built for the lookup.
            if (!name.empty() && name.size() <= 40 &&
                std::all_of(name.begin(), name.end(), shortcode_char)) {
                // Lowercased so that ":Smile:" matches "smile"; a catalogue key with capitals
                // could not be found this way.
                std::string lower(name);
                for (auto& c : lower) {
                    c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
                }
                if (const auto found = codes.find(lower); found != codes.end()) {
                    out += found->second;
                    pos = close + 1;
                    continue;
                }
            }
        }
        out += ':';
        pos = open + 1;
    }
}

std::unique_ptr<Fl_RGB_Image> render_emoji(std::string_view emoji, int size) {
    const auto& pictures = emoji_image_map();
    const auto found = pictures.find(emoji);
    if (found == pictures.end() || size <= 0) {
        return nullptr;
    }
    auto decoded = decode_png(found->second);
    if (!decoded) {
        return nullptr;
    }
    // Scaling to the same size would copy the pixels first, so a matching picture is converted
    // directly.
    if (decoded->width == size && decoded->height == size) {
        return to_fl_image(*decoded);
    }
    return to_fl_image(scale_bilinear(*decoded, size, size));
}

}  // namespace ui::emoji
