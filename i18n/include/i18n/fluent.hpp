#pragma once

// The subset of Fluent that the message files use: messages and terms with values and
// attributes, multi-line patterns, placeables holding a variable, a string or number literal,
// a message reference or a term reference; comments of every level; junk with recovery.
// Selectors are refused as a syntax error.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace i18n::fluent {

struct VariableRef {
    std::string name;
};
struct MessageRef {
    std::string id;
};
struct TermRef {
    std::string id;  // without the leading '-'
};
struct Literal {
    std::string text;  // a string literal unescaped, or a number literal's digits
};
using Placeable = std::variant<VariableRef, MessageRef, TermRef, Literal>;

struct Text {
    std::string text;
};
using Element = std::variant<Text, Placeable>;

struct Pattern {
    std::vector<Element> elements;
};

struct Attribute {
    std::string id;
    Pattern value;
};

struct Entry {
    std::string id;  // terms without their '-'
    bool term = false;
    std::optional<Pattern> value;
    std::vector<Attribute> attributes;
    int line = 0;
};

struct Comment {
    int level = 1;  // 1 to 3 '#'
    std::string text;
    int line = 0;
};

struct ParseError {
    int line = 0;
    std::string description;
};

struct Resource {
    std::vector<Entry> entries;
    std::vector<Comment> comments;
    std::vector<ParseError> errors;
};

// Parses a whole file; LF or CR LF line ends. Never fails: errors are listed and the entries
// that parsed are kept.
Resource parse(std::string_view source);

// An argument: a text, or a whole number printed as plain digits.
using Value = std::variant<std::string, std::int64_t>;
using Args = std::map<std::string, Value, std::less<>>;

class Bundle {
  public:
    explicit Bundle(std::string locale) : locale_(std::move(locale)) {}

    const std::string& locale() const { return locale_; }

    // Adds the resource's entries; an id already present keeps its first definition. Returns
    // one description per clash.
    std::vector<std::string> add(Resource resource);

    bool has_message(std::string_view id) const;

    // The message's value formatted with the arguments, or nullopt for an unknown id or a
    // message without a value. Resolver errors are appended to `errors`; an unresolved
    // placeable renders as {$name}, {message-id} or {-term-id}.
    std::optional<std::string> format(std::string_view id, const Args& args,
                                      std::vector<std::string>& errors) const;

  private:
    void resolve(const Pattern& pattern, const Args* args, int depth, std::string& out,
                 std::vector<std::string>& errors) const;
    void resolve_placeable(const Placeable& placeable, const Args* args, int depth,
                           std::string& out, std::vector<std::string>& errors) const;

    std::string locale_;
    std::map<std::string, Entry, std::less<>> messages_;
    std::map<std::string, Entry, std::less<>> terms_;
};

}  // namespace i18n::fluent
