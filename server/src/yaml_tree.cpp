#include "yaml_tree.hpp"

#include <cstdio>
#include <map>
#include <optional>
#include <sstream>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

namespace server::yaml {
namespace {

bool is_null_word(std::string_view word) {
    return word == "~" || word == "null" || word == "Null" || word == "NULL";
}

// yaml-cpp reports an empty value and a written-out null alike; the source text tells them
// apart. A written-out null starts at the event's position and is not itself a mapping key.
std::string written_null_at(const std::string& text, int pos) {
    if (pos < 0 || static_cast<std::size_t>(pos) >= text.size()) {
        return {};
    }
    std::size_t end = static_cast<std::size_t>(pos);
    while (end < text.size() &&
           std::string_view(" \t\r\n,]}#:").find(text[end]) == std::string_view::npos) {
        ++end;
    }
    const std::string word = text.substr(static_cast<std::size_t>(pos), end - pos);
    if (!is_null_word(word)) {
        return {};
    }
    std::size_t after = end;
    while (after < text.size() && (text[after] == ' ' || text[after] == '\t')) {
        ++after;
    }
    if (after < text.size() && text[after] == ':') {
        return {};
    }
    return word;
}

// A text the tree refuses although yaml-cpp would go on with it.
struct Refused {
    std::string why;
};

std::string position(const YAML::Mark& mark) {
    return " at line " + std::to_string(mark.line + 1) + " column " +
           std::to_string(mark.column + 1);
}

// Whether the quoted scalar that starts at pos has its closing quote; yaml-cpp ends one that
// runs into the end of the text as if it had.
bool quote_closes(const std::string& text, std::size_t pos) {
    const char quote = text[pos];
    for (std::size_t at = pos + 1; at < text.size(); ++at) {
        if (quote == '"' && text[at] == '\\') {
            ++at;
        } else if (text[at] == quote) {
            if (quote == '\'' && at + 1 < text.size() && text[at + 1] == '\'') {
                ++at;  // '' stands for one quote
                continue;
            }
            return true;
        }
    }
    return false;
}

// YAML allows no control characters but tab and the line ends; a NUL would also cut the
// value short wherever it is later used as a C string.
std::optional<std::string> control_character(const std::string& text) {
    int line = 1;
    int column = 1;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && u != '\t' && u != '\n' && u != '\r') || u == 0x7f) {
            char code[8];
            std::snprintf(code, sizeof code, "U+%04X", u);
            return std::string("control character ") + code + " at line " + std::to_string(line) +
                   " column " + std::to_string(column);
        }
        if (c == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return std::nullopt;
}

class TreeBuilder final : public YAML::EventHandler {
  public:
    explicit TreeBuilder(const std::string& text) : text_(text) {}

    std::vector<NodePtr> take_documents() { return std::move(documents_); }
    std::size_t document_count() const { return documents_.size(); }

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}

    void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        auto node = make(mark);
        node->text = written_null_at(text_, mark.pos);
        node->kind = node->text.empty() ? Node::Kind::Empty : Node::Kind::Null;
        finish(std::move(node), anchor);
    }

    void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        // Only a finished node can be referred to: an alias inside its own anchor's node
        // would make the node contain itself.
        auto found = anchors_.find(anchor);
        if (found == anchors_.end()) {
            throw Refused{"alias to a node that contains it" + position(mark)};
        }
        attach(found->second);
    }

    void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  const std::string& value) override {
        if (tag != "?" && mark.pos >= 0 && static_cast<std::size_t>(mark.pos) < text_.size() &&
            (text_[mark.pos] == '\'' || text_[mark.pos] == '"') &&
            !quote_closes(text_, static_cast<std::size_t>(mark.pos))) {
            throw Refused{"quoted scalar without its closing quote" + position(mark)};
        }
        auto node = make(mark);
        // yaml-cpp tags a quoted (non-plain) scalar "!" and a plain one "?".
        node->kind = tag == "?" ? Node::Kind::PlainScalar : Node::Kind::QuotedScalar;
        node->text = value;
        finish(std::move(node), anchor);
    }

    void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override {
        open(mark, anchor, Node::Kind::Sequence);
    }
    void OnSequenceEnd() override { close(); }

    void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value) override {
        open(mark, anchor, Node::Kind::Mapping);
    }
    void OnMapEnd() override { close(); }

  private:
    struct Open {
        std::shared_ptr<Node> node;
        YAML::anchor_t anchor;
        NodePtr pending_key;  // mappings: a key waiting for its value
    };

    static std::shared_ptr<Node> make(const YAML::Mark& mark) {
        auto node = std::make_shared<Node>();
        node->line = mark.line + 1;
        node->column = mark.column + 1;
        return node;
    }

    void open(const YAML::Mark& mark, YAML::anchor_t anchor, Node::Kind kind) {
        auto node = make(mark);
        node->kind = kind;
        stack_.push_back({std::move(node), anchor, nullptr});
    }

    void close() {
        Open done = std::move(stack_.back());
        stack_.pop_back();
        finish(std::move(done.node), done.anchor);
    }

    void finish(std::shared_ptr<Node> node, YAML::anchor_t anchor) {
        if (anchor != YAML::NullAnchor) {
            anchors_[anchor] = node;
        }
        attach(std::move(node));
    }

    // Sequence items are not needed by any reader; only their presence matters.
    void attach(NodePtr node) {
        if (stack_.empty()) {
            documents_.push_back(std::move(node));
            return;
        }
        Open& parent = stack_.back();
        if (parent.node->kind != Node::Kind::Mapping) {
            return;
        }
        if (!parent.pending_key) {
            parent.pending_key = std::move(node);
        } else {
            parent.node->entries.emplace_back(std::move(parent.pending_key), std::move(node));
        }
    }

    const std::string& text_;
    std::vector<Open> stack_;
    std::map<YAML::anchor_t, NodePtr> anchors_;
    std::vector<NodePtr> documents_;
};

}  // namespace

platform::Result<std::vector<NodePtr>> parse_documents(const std::string& text) {
    if (auto found = control_character(text)) {
        return platform::fail(*found + " is not allowed");
    }
    std::istringstream input(text);
    TreeBuilder builder(text);
    try {
        YAML::Parser parser(input);
        // A second document is enough to refuse the text, and stopping there also bounds the
        // parser, which can report empty documents without end on some malformed input.
        while (builder.document_count() < 2 && parser.HandleNextDocument(builder)) {
        }
    } catch (const YAML::Exception& error) {
        return platform::fail(error.what());
    } catch (const Refused& refused) {
        return platform::fail(refused.why);
    }
    return builder.take_documents();
}

}  // namespace server::yaml
