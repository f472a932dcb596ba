/*
 * Turns Fluent source text into a Resource of messages, terms, comments and errors. The source is
 * cut into numbered lines, and one cursor, next_, walks them while the first character of a line
 * picks the branch that handles it. The value of an entry and those of its attributes go through
 * the same steps: their lines are joined into one string, which is then cut into text and
 * placeables. Helpers report trouble by returning a Failure up the call chain; the parser records
 * it with a line number and goes on at the next entry, so one bad entry doesn't cost the rest.
 */
#include <algorithm>
#include <cstdint>
#include <string>

#include "i18n/fluent.hpp"

namespace i18n::fluent {

namespace {

// A line without its line ending, numbered from 1. The text is a view into the source, so the
// source has to outlive the parser.
struct Line {
    std::string_view text;
    int number;
};

// Drops one '\r' at the end of a line, so CRLF and LF sources give the same lines. A final newline
// adds no empty line: "a\nb\n" gives two lines, and an empty source gives none.
std::vector<Line> split_lines(std::string_view source) {
    std::vector<Line> lines;
    int number = 1;
    while (!source.empty()) {
        const auto end = source.find('\n');
        auto text = source.substr(0, end);
        if (!text.empty() && text.back() == '\r') {
            text.remove_suffix(1);
        }
        lines.push_back({text, number++});
        if (end == std::string_view::npos) {
            break;
        }
        source.remove_prefix(end + 1);
    }
    return lines;
}

// Spaces alone count as blank; a tab is content. An empty line is blank too.
bool is_blank(std::string_view line) {
    return line.find_first_not_of(' ') == std::string_view::npos;
}

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_id_char(char c) {
    return is_alpha(c) || is_digit(c) || c == '_' || c == '-';
}

// Accepts the same first characters that run() hands to comment() and entry(), so the skipping in
// junk() stops where parsing can go on. Keep the two in step.
bool starts_entry(std::string_view line) {
    return !line.empty() && (is_alpha(line[0]) || line[0] == '-' || line[0] == '#');
}

std::size_t indent_of(std::string_view line) {
    // A line without content gives npos, the largest size_t, which min turns into the line's
    // length.
    return std::min(line.find_first_not_of(' '), line.size());
}

// Travels in an optional, where nullopt means success. It has no line number, because the helpers
// work on joined text; Parser adds one.
struct Failure {
    std::string description;
};

// Reads an identifier at pos; empty when none starts there.
std::string_view identifier(std::string_view text, std::size_t& pos) {
    const auto start = pos;
    if (pos < text.size() && is_alpha(text[pos])) {
        ++pos;
        while (pos < text.size() && is_id_char(text[pos])) {
            ++pos;
        }
    }
    return text.substr(start, pos - start);
}

// The lead byte carries the length mark and the top bits, each later byte six more bits. For
// U+00E9, 0xE9 >> 6 is 3 and 0xE9 & 0x3F is 0x29, which gives C3 A9. The caller has already
// refused surrogates and values above 0x10FFFF.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Expects pos on the opening quote and leaves it after the closing one. On failure pos and out may
// be left part-way, and the caller gives up the whole pattern.
std::optional<Failure> string_literal(std::string_view text, std::size_t& pos, std::string& out) {
    ++pos;  // opening quote
    while (pos < text.size() && text[pos] != '"') {
        if (text[pos] == '\n') {
            return Failure{"unterminated string literal"};
        }
        if (text[pos] != '\\') {
            out += text[pos++];
            continue;
        }
        // Passing the backslash and the character after it together keeps an escaped quote away
        // from the loop's end test. A backslash at the very end breaks out to the unterminated
        // error below.
        ++pos;
        if (pos >= text.size()) {
            break;
        }
        const char escaped = text[pos++];
        if (escaped == '"' || escaped == '\\') {
            out += escaped;
        } else if (escaped == 'u' || escaped == 'U') {
            const std::size_t digits = escaped == 'u' ? 4 : 6;
            // Has to come before the digits are read, so that text[pos + i] stays inside the text.
            if (pos + digits > text.size()) {
                return Failure{"incomplete unicode escape"};
            }
            std::uint32_t cp = 0;
            for (std::size_t i = 0; i < digits; ++i) {
                const char h = text[pos + i];
                const int v = is_digit(h)              ? h - '0'
                              : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                              : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                                       : -1;
                if (v < 0) {
                    return Failure{"invalid unicode escape"};
                }
                cp = cp * 16 + static_cast<std::uint32_t>(v);
            }
            // Six digits can reach 0xFFFFFF, beyond the last code point, and surrogates have no
            // valid UTF-8 form.
            if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
                return Failure{"invalid unicode escape"};
            }
            append_utf8(out, cp);
            pos += digits;
        } else {
            return Failure{std::string("unknown escape \\") + escaped};
        }
    }
    if (pos >= text.size()) {
        return Failure{"unterminated string literal"};
    }
    ++pos;  // closing quote
    return std::nullopt;
}

// Line breaks count as blank because the pattern's lines are already joined with '\n'; a placeable
// may thus run over several lines.
void skip_blanks(std::string_view text, std::size_t& pos) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\n')) {
        ++pos;
    }
}

// pos stands after '{'; on success it stands after the closing '}'.
std::optional<Failure> placeable(std::string_view text, std::size_t& pos, Placeable& out) {
    skip_blanks(text, pos);
    if (pos >= text.size()) {
        return Failure{"unclosed placeable"};
    }
    const char c = text[pos];
    if (c == '$') {
        ++pos;
        const auto name = identifier(text, pos);
        if (name.empty()) {
            return Failure{"expected a variable name after '$'"};
        }
        out = VariableRef{std::string(name)};
    } else if (c == '"') {
        Literal literal;
        if (auto failure = string_literal(text, pos, literal.text)) {
            return failure;
        }
        out = std::move(literal);
    } else if (is_digit(c) || (c == '-' && pos + 1 < text.size() && is_digit(text[pos + 1]))) {
        // Also reached for a '-' directly before a digit, so -5 is a number while -brand goes on
        // to the term branch. The number is kept as written, not converted.
        const auto start = pos++;
        while (pos < text.size() && (is_digit(text[pos]) || text[pos] == '.')) {
            ++pos;
        }
        out = Literal{std::string(text.substr(start, pos - start))};
    } else if (c == '-') {
        ++pos;
        const auto id = identifier(text, pos);
        if (id.empty()) {
            return Failure{"expected a term name after '-'"};
        }
        out = TermRef{std::string(id)};
    } else if (is_alpha(c)) {
        out = MessageRef{std::string(identifier(text, pos))};
    } else if (c == '{') {
        return Failure{"nested placeables are not supported"};
    } else {
        return Failure{std::string("unexpected character '") + c + "' in placeable"};
    }
    skip_blanks(text, pos);
    // Unsupported syntax is looked for first, so that it gets its own message and not the general
    // one about a missing '}'. pos is at most text.size() here, so substr doesn't throw.
    if (text.substr(pos, 2) == "->") {
        return Failure{"selectors are not supported"};
    }
    if (pos < text.size() && (text[pos] == '.' || text[pos] == '(')) {
        return Failure{"attribute references and call arguments are not supported"};
    }
    if (pos >= text.size() || text[pos] != '}') {
        return Failure{"expected '}' to close the placeable"};
    }
    ++pos;
    return std::nullopt;
}

// Gathers plain characters in pending and stores them as one Text when a placeable or the end
// comes: "Hi { $n }!" gives Text "Hi ", the placeable and Text "!".
std::optional<Failure> pattern_elements(std::string_view text, Pattern& out) {
    std::string pending;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char c = text[pos];
        // placeable() consumes its own '}', so one met here has no partner.
        if (c == '}') {
            return Failure{"unbalanced closing brace"};
        }
        if (c != '{') {
            pending += c;
            ++pos;
            continue;
        }
        ++pos;
        Placeable p;
        if (auto failure = placeable(text, pos, p)) {
            return failure;
        }
        if (!pending.empty()) {
            out.elements.emplace_back(Text{std::move(pending)});
            // A moved-from string has an unspecified value, so it is emptied before the next run
            // is gathered.
            pending.clear();
        }
        out.elements.emplace_back(std::move(p));
    }
    if (!pending.empty()) {
        out.elements.emplace_back(Text{std::move(pending)});
    }
    return std::nullopt;
}

// Joins the inline text and the indented continuation lines: the common indentation goes,
// lines join with "\n", the trailing blanks of the last line go.
std::optional<Failure> build_pattern(std::string_view inline_text,
                                     const std::vector<std::string_view>& block,
                                     std::optional<Pattern>& out) {
    // The inline text takes no part in the common indentation. Indents of 4 and 6 give 4, so the
    // second line keeps two spaces. If the whole block is blank this stays npos and isn't used, as
    // blank lines are skipped below.
    std::size_t common = std::string_view::npos;
    for (const auto line : block) {
        if (!is_blank(line)) {
            common = std::min(common, indent_of(line));
        }
    }
    std::vector<std::string_view> lines;
    const auto first = inline_text.find_first_not_of(' ');
    if (first != std::string_view::npos) {
        lines.push_back(inline_text.substr(first));
    }
    for (const auto line : block) {
        if (is_blank(line)) {
            // Blank lines before the first text are dropped; later ones stay as empty lines,
            // unless they turn out to be at the end.
            if (!lines.empty()) {
                lines.push_back({});
            }
            continue;
        }
        // common is at most this line's indent and the line has content, so body isn't empty and
        // body[0] exists.
        const auto body = line.substr(common);
        if (body[0] == '[' || body[0] == '*') {
            return Failure{"variant keys are not supported"};
        }
        lines.push_back(body);
    }
    while (!lines.empty() && is_blank(lines.back())) {
        lines.pop_back();
    }
    // Having no text is not a failure here: out stays empty and the caller decides whether a value
    // was required.
    if (lines.empty()) {
        return std::nullopt;
    }
    auto& last = lines.back();
    last = last.substr(0, last.find_last_not_of(' ') + 1);
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) {
            joined += '\n';
        }
        joined += lines[i];
    }
    Pattern pattern;
    if (auto failure = pattern_elements(joined, pattern)) {
        return failure;
    }
    out = std::move(pattern);
    return std::nullopt;
}

// Holds the state of a single parse. Each branch of run() moves next_ forward, which is what ends
// its loop. lines_ doesn't change after construction, so the Line references given to comment()
// and entry() stay valid while next_ moves.
class Parser {
  public:
    explicit Parser(std::string_view source) : lines_(split_lines(source)) {}

    Resource run() {
        while (next_ < lines_.size()) {
            const auto& line = lines_[next_];
            if (is_blank(line.text)) {
                ++next_;
            } else if (line.text[0] == '#') {
                comment(line);
            } else if (is_alpha(line.text[0]) || line.text[0] == '-') {
                entry(line);
            } else {
                junk(line.number, "expected a message, term or comment");
            }
        }
        // Moves the result out, so a Parser is good for one run().
        return std::move(resource_);
    }

  private:
    void comment(const Line& line) {
        const auto level = line.text.find_first_not_of('#');
        // A line of hashes alone gives npos, cut here to the line's length: a lone "#" is a level
        // 1 comment with empty text.
        const auto hashes = std::min(level, line.text.size());
        if (hashes > 3 || (hashes < line.text.size() && line.text[hashes] != ' ')) {
            junk(line.number, "a comment needs one to three '#' and a blank");
            return;
        }
        const auto text = hashes < line.text.size() ? line.text.substr(hashes + 1) : "";
        resource_.comments.push_back({static_cast<int>(hashes), std::string(text), line.number});
        ++next_;
    }

    // Parses the entry at next_ with its value and attributes, and stores it whole or not at all.
    void entry(const Line& line) {
        const auto text = line.text;
        Entry entry;
        entry.line = line.number;
        std::size_t pos = 0;
        if (text[0] == '-') {
            entry.term = true;
            ++pos;
        }
        entry.id = std::string(identifier(text, pos));
        if (entry.id.empty()) {
            junk(line.number, "expected an identifier");
            return;
        }
        while (pos < text.size() && text[pos] == ' ') {
            ++pos;
        }
        if (pos >= text.size() || text[pos] != '=') {
            junk(line.number, "expected '=' after `" + entry.id + "`");
            return;
        }
        const auto inline_text = text.substr(pos + 1);

        // The block: indented or blank lines up to the next entry or junk.
        auto end = next_ + 1;
        while (end < lines_.size() && (lines_[end].text.empty() || lines_[end].text[0] == ' ')) {
            ++end;
        }
        // Blank lines at the end belong to no value; they are left for run() to skip.
        while (end > next_ + 1 && is_blank(lines_[end - 1].text)) {
            --end;
        }

        std::vector<std::string_view> value_block;
        auto i = next_ + 1;
        for (; i < end && !is_attribute(lines_[i].text); ++i) {
            value_block.push_back(lines_[i].text);
        }
        auto failure = build_pattern(inline_text, value_block, entry.value);
        int failure_line = line.number;
        // While i < end it stands on an attribute line, since the loop above and attribute() both
        // stop only there or at end.
        while (!failure && i < end) {
            failure_line = lines_[i].number;
            failure = attribute(i, end, entry);
        }
        // A message may consist of attributes alone; a term needs a value even when it has
        // attributes.
        if (!failure && !entry.value && (entry.term || entry.attributes.empty())) {
            failure = Failure{(entry.term ? "term `-" : "message `") + entry.id +
                              (entry.term ? "` needs a value" : "` has no value or attributes")};
        }
        // Set before junk(), which is then told not to skip the current line: end may already be
        // the next entry, and that one would be lost.
        next_ = end;
        if (failure) {
            junk(failure_line, failure->description, false);
            return;
        }
        resource_.entries.push_back(std::move(entry));
    }

    // A '.' after at least one space starts an attribute, so a continuation line of a value can't
    // begin with a dot.
    static bool is_attribute(std::string_view line) {
        const auto indent = indent_of(line);
        return indent > 0 && indent < line.size() && line[indent] == '.';
    }

    // Parses the attribute at line i and its continuation lines; advances i past them.
    std::optional<Failure> attribute(std::size_t& i, std::size_t end, Entry& entry) {
        const auto text = lines_[i].text;
        std::size_t pos = indent_of(text) + 1;
        const auto id = identifier(text, pos);
        while (pos < text.size() && text[pos] == ' ') {
            ++pos;
        }
        if (id.empty() || pos >= text.size() || text[pos] != '=') {
            return Failure{"malformed attribute"};
        }
        std::vector<std::string_view> block;
        // Steps past the attribute's own line first; otherwise the is_attribute test would end the
        // block at once.
        for (++i; i < end && !is_attribute(lines_[i].text); ++i) {
            block.push_back(lines_[i].text);
        }
        std::optional<Pattern> value;
        if (auto failure = build_pattern(text.substr(pos + 1), block, value)) {
            return failure;
        }
        if (!value) {
            return Failure{"attribute `." + std::string(id) + "` has no value"};
        }
        entry.attributes.push_back({std::string(id), std::move(*value)});
        return std::nullopt;
    }

    // Records the error and skips to the next line that can start an entry.
    void junk(int line_number, std::string description, bool skip_current = true) {
        resource_.errors.push_back({line_number, std::move(description)});
        // A bad line may itself look like the start of an entry. Without this step the scan below
        // would stop on it and run() would meet it again without end.
        if (skip_current) {
            ++next_;
        }
        // Lines passed here add no errors of their own, so a bad line and the indented ones after
        // it give one error.
        while (next_ < lines_.size() && !starts_entry(lines_[next_].text)) {
            ++next_;
        }
    }

    std::vector<Line> lines_;
    std::size_t next_ = 0;
    Resource resource_;
};

}  // namespace

// Ids and texts are copied into strings on the way into the Resource, so source is needed only
// during the call.
Resource parse(std::string_view source) {
    return Parser(source).run();
}

}  // namespace i18n::fluent
