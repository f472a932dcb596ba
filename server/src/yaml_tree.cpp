#include "yaml_tree.hpp"

#include <map>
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

    void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
        auto found = anchors_.find(anchor);
        NodePtr target = found != anchors_.end() ? found->second : std::make_shared<Node>();
        attach(std::move(target));
    }

    void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  const std::string& value) override {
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
    }
    return builder.take_documents();
}

}  // namespace server::yaml
