#pragma once

// What the message-file tests read from the C++ sources: the files outside tests/, the literal
// ids given to tr(...), and every string literal outside comments.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace i18n::testing {

struct SourceFile {
    std::filesystem::path path;
    std::string text;
};

// The .cpp and .hpp files under a folder, tests left out.
inline std::vector<SourceFile> sources_under(const std::filesystem::path& root) {
    std::vector<SourceFile> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const auto ext = entry.path().extension();
        if ((ext != ".cpp" && ext != ".hpp") ||
            entry.path().string().find("/tests/") != std::string::npos) {
            continue;
        }
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        files.push_back({entry.path(), text.str()});
    }
    return files;
}

namespace detail {

inline bool identifier_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Where each call of a function named tr opens its argument list, past the '('.
inline std::vector<std::size_t> tr_call_openings(std::string_view text) {
    std::vector<std::size_t> openings;
    for (auto at = text.find("tr("); at != std::string_view::npos; at = text.find("tr(", at + 3)) {
        if (at == 0 || !identifier_char(text[at - 1])) {
            openings.push_back(at + 3);
        }
    }
    return openings;
}

// The end of a quoted literal that opens at `open`, past its closing quote.
inline std::size_t quoted_end(std::string_view text, std::size_t open) {
    const char quote = text[open];
    std::size_t at = open + 1;
    while (at < text.size() && text[at] != quote && text[at] != '\n') {
        at += text[at] == '\\' ? 2 : 1;
    }
    return std::min(at + 1, text.size());
}

// Whether the ' at `at` separates digits (1'000) rather than opening a character literal.
inline bool digit_separator(std::string_view text, std::size_t at) {
    std::size_t start = at;
    while (start > 0 && (identifier_char(text[start - 1]) || text[start - 1] == '\'' ||
                         text[start - 1] == '.')) {
        --start;
    }
    return start < at && std::isdigit(static_cast<unsigned char>(text[start]));
}

}  // namespace detail

inline constexpr const char* TR_CALL_SHAPE = "tr(\"id\" with an id of a-z, 0-9 and -";

// The literal ids given to tr(...) in a file.
inline std::vector<std::string> tr_call_ids(std::string_view text) {
    std::vector<std::string> ids;
    for (std::size_t at : detail::tr_call_openings(text)) {
        while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) {
            ++at;
        }
        if (at >= text.size() || text[at] != '"') {
            continue;
        }
        const auto end = text.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-", at + 1);
        if (end != std::string_view::npos && end > at + 1 && text[end] == '"') {
            ids.emplace_back(text.substr(at + 1, end - at - 1));
        }
    }
    return ids;
}

// Whether a file looks texts up at all: a table of ids lives beside its tr(...) calls.
inline bool translates(std::string_view text) {
    return !detail::tr_call_openings(text).empty();
}

// The contents of every string literal in C++ source text, raw ones included, leaving out
// comments and character literals.
inline std::vector<std::string> string_literals(std::string_view text) {
    std::vector<std::string> literals;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::string_view rest = text.substr(at);
        if (rest.starts_with("//")) {
            const auto end = text.find('\n', at);
            at = end == std::string_view::npos ? text.size() : end;
        } else if (rest.starts_with("/*")) {
            const auto end = text.find("*/", at + 2);
            at = end == std::string_view::npos ? text.size() : end + 2;
        } else if (rest.front() == '"' && at > 0 && text[at - 1] == 'R') {
            const auto paren = text.find('(', at);
            if (paren == std::string_view::npos) {
                break;
            }
            std::string close(1, ')');
            close.append(text.substr(at + 1, paren - at - 1));
            close.push_back('"');
            const auto end = text.find(close, paren);
            if (end == std::string_view::npos) {
                break;
            }
            literals.emplace_back(text.substr(paren + 1, end - paren - 1));
            at = end + close.size();
        } else if (rest.front() == '"') {
            const std::size_t end = detail::quoted_end(text, at);
            literals.emplace_back(text.substr(at + 1, end - at - 2));
            at = end;
        } else if (rest.front() == '\'' && !detail::digit_separator(text, at)) {
            at = detail::quoted_end(text, at);
        } else {
            ++at;
        }
    }
    return literals;
}

}  // namespace i18n::testing
