#include "config/json_tree.hpp"

#include <nlohmann/json.hpp>

namespace client::config {
namespace {

// Builds the tree from the parser's events. nlohmann-json's own DOM would silently keep
// only the last of two members with the same name.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
  public:
    bool null() override { return add(JsonNode{}); }
    bool boolean(bool value) override {
        JsonNode node;
        node.kind = JsonNode::Kind::Bool;
        node.boolean = value;
        return add(std::move(node));
    }
    bool number_integer(number_integer_t value) override {
        JsonNode node;
        node.kind = JsonNode::Kind::Integer;
        node.integer = value;
        return add(std::move(node));
    }
    bool number_unsigned(number_unsigned_t value) override {
        JsonNode node;
        if (value <= static_cast<std::uint64_t>(INT64_MAX)) {
            node.kind = JsonNode::Kind::Integer;
            node.integer = static_cast<std::int64_t>(value);
        } else {
            node.kind = JsonNode::Kind::Unsigned;
            node.unsigned_integer = value;
        }
        return add(std::move(node));
    }
    bool number_float(number_float_t value, const string_t& /*raw*/) override {
        JsonNode node;
        node.kind = JsonNode::Kind::Float;
        node.number = value;
        return add(std::move(node));
    }
    bool string(string_t& value) override {
        JsonNode node;
        node.kind = JsonNode::Kind::String;
        node.text = std::move(value);
        return add(std::move(node));
    }
    bool binary(binary_t& /*value*/) override { return false; }

    bool start_object(std::size_t /*elements*/) override { return open(JsonNode::Kind::Object); }
    bool key(string_t& name) override {
        if (skipping_ == 0) {
            pending_key_ = std::move(name);
        }
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t /*elements*/) override { return open(JsonNode::Kind::Array); }
    bool end_array() override { return close(); }

    bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                     const nlohmann::detail::exception& /*error*/) override {
        return false;
    }

    std::optional<JsonNode> take_root() {
        if (!has_root_ || !open_.empty() || skipping_ != 0) {
            return std::nullopt;
        }
        return std::move(root_);
    }

  private:
    // Stores a value in the open container (or as the root); returns where it went.
    JsonNode* place(JsonNode&& node) {
        if (open_.empty()) {
            root_ = std::move(node);
            has_root_ = true;
            return &root_;
        }
        JsonNode& parent = *open_.back();
        if (parent.kind == JsonNode::Kind::Object) {
            parent.names.push_back(std::move(pending_key_));
        }
        parent.items.push_back(std::move(node));
        return &parent.items.back();
    }

    bool add(JsonNode&& node) {
        if (skipping_ == 0) {
            place(std::move(node));
        }
        return true;
    }

    bool open(JsonNode::Kind kind) {
        if (skipping_ > 0 || open_.size() >= MAX_KEPT_DEPTH) {
            if (skipping_++ == 0) {
                JsonNode stub;
                stub.kind = JsonNode::Kind::NotKept;
                place(std::move(stub));
            }
            return true;
        }
        JsonNode node;
        node.kind = kind;
        // Only the innermost open container grows, so pointers to the open ones stay valid.
        open_.push_back(place(std::move(node)));
        return true;
    }

    bool close() {
        if (skipping_ > 0) {
            --skipping_;
        } else {
            open_.pop_back();
        }
        return true;
    }

    JsonNode root_;
    bool has_root_ = false;
    std::vector<JsonNode*> open_;
    std::string pending_key_;
    std::size_t skipping_ = 0;
};

}  // namespace

std::optional<JsonNode> parse_json_tree(std::string_view text) {
    // The parser would skip a byte-order mark on its own; here it is text before the value.
    if (text.starts_with("\xEF\xBB\xBF")) {
        return std::nullopt;
    }
    TreeBuilder builder;
    const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                              nlohmann::json::input_format_t::json,
                                              /*strict=*/true, /*ignore_comments=*/false);
    if (!ok) {
        return std::nullopt;
    }
    return builder.take_root();
}

}  // namespace client::config
