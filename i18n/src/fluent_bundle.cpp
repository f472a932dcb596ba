/*
 * Stores parsed messages and terms by id and turns a message into text. Resources have to be added
 * first; formatting then only reads the two tables. It looks up the message and walks its pattern,
 * appending text and handing each placeable to a resolver, which calls back into the walk for
 * references. Output and errors gather in strings passed down by reference, so a failed placeable
 * leaves a visible mark in the text and the rest is still formatted. A depth counter passed along
 * the same path ends reference cycles.
 */
#include <string>

#include "i18n/fluent.hpp"

namespace i18n::fluent {

namespace {

// Message references deeper than this are taken for a cycle.
constexpr int MAX_DEPTH = 16;

// Joins several lambdas into one callable, so that std::visit picks the one matching the type
// held. A type without a matching lambda is a compile error.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

std::vector<std::string> Bundle::add(Resource resource) {
    std::vector<std::string> clashes;
    for (auto& entry : resource.entries) {
        // Terms and messages live in separate tables, so a term `-brand` and a message `brand` can
        // exist side by side without a clash.
        auto& table = entry.term ? terms_ : messages_;
        const auto shown = (entry.term ? "-" : "") + entry.id;
        // Tested before anything is moved, so the earlier definition stays whole and the later one
        // is reported with its own line. This also catches an id repeated within one resource.
        if (table.contains(entry.id)) {
            clashes.push_back("`" + shown + "` is already defined (line " +
                              std::to_string(entry.line) + " ignored)");
            continue;
        }
        // The key is a separate copy because the entry is moved into the table in the same call;
        // the stored entry keeps its own id as well.
        auto id = entry.id;
        table.emplace(std::move(id), std::move(entry));
    }
    return clashes;
}

// Also true for a message that has only attributes, for which format returns nullopt.
bool Bundle::has_message(std::string_view id) const {
    return messages_.contains(id);
}

std::optional<std::string> Bundle::format(std::string_view id, const Args& args,
                                          std::vector<std::string>& errors) const {
    const auto found = messages_.find(id);
    if (found == messages_.end() || !found->second.value) {
        return std::nullopt;
    }
    const auto& pattern = *found->second.value;
    // A pattern that is a single piece of text needs no resolving: it is returned as it is, and
    // neither the arguments nor the errors are touched.
    if (pattern.elements.size() == 1) {
        if (const auto* text = std::get_if<Text>(&pattern.elements[0])) {
            return text->text;
        }
    }
    std::string out;
    resolve(pattern, &args, 0, out, errors);
    return out;
}

// Elements of one pattern share the same depth; it grows only on following a reference, so a long
// pattern never comes near the limit.
void Bundle::resolve(const Pattern& pattern, const Args* args, int depth, std::string& out,
                     std::vector<std::string>& errors) const {
    for (const auto& element : pattern.elements) {
        if (const auto* text = std::get_if<Text>(&element)) {
            out += text->text;
        } else {
            resolve_placeable(std::get<Placeable>(element), args, depth, out, errors);
        }
    }
}

void Bundle::resolve_placeable(const Placeable& placeable, const Args* args, int depth,
                               std::string& out, std::vector<std::string>& errors) const {
    std::visit(Overloaded{
                   [&](const VariableRef& ref) {
                       // `args` is null inside a term. The empty iterator only fills the other
                       // branch and is never compared, because the next test checks `args` first.
                       const auto found = args ? args->find(ref.name) : Args::const_iterator{};
                       if (!args || found == args->end()) {
                           errors.push_back("unknown variable `$" + ref.name + "`");
                           out += "{$" + ref.name + "}";
                           return;
                       }
                       std::visit(
                           Overloaded{[&](const std::string& text) { out += text; },
                                      [&](std::int64_t number) { out += std::to_string(number); }},
                           found->second);
                   },
                   [&](const Literal& literal) { out += literal.text; },
                   [&](const MessageRef& ref) {
                       const auto found = messages_.find(ref.id);
                       if (found == messages_.end() || !found->second.value) {
                           // An unknown id and a message without a value are told apart in the
                           // error, but both leave the same mark in the text.
                           errors.push_back(found == messages_.end()
                                                ? "unknown message `" + ref.id + "`"
                                                : "message `" + ref.id + "` has no value");
                           out += "{" + ref.id + "}";
                       } else if (depth >= MAX_DEPTH) {
                           errors.push_back("cyclic reference to `" + ref.id + "`");
                           out += "{" + ref.id + "}";
                       } else {
                           // Passes on the arguments it was given, so a message reached through a
                           // term has none either.
                           resolve(*found->second.value, args, depth + 1, out, errors);
                       }
                   },
                   [&](const TermRef& ref) {
                       const auto found = terms_.find(ref.id);
                       if (found == terms_.end()) {
                           errors.push_back("unknown term `-" + ref.id + "`");
                           out += "{-" + ref.id + "}";
                       } else if (depth >= MAX_DEPTH) {
                           errors.push_back("cyclic reference to `-" + ref.id + "`");
                           out += "{-" + ref.id + "}";
                       } else {
                           // A term sees only the arguments given to it, and none are given here.
                           resolve(*found->second.value, nullptr, depth + 1, out, errors);
                       }
                   },
               },
               placeable);
}

}  // namespace i18n::fluent
