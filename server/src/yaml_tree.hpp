#pragma once

// A YAML document read into a small tree that keeps what yaml-cpp's node API hides:
// whether a scalar was quoted, whether a null was written out or left empty, every key of
// a mapping in order (duplicates included), and the position of each node.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace server::yaml {

struct Node;
using NodePtr = std::shared_ptr<const Node>;

struct Node {
    enum class Kind {
        Empty,        // nothing after the key (or an empty document)
        Null,         // null, Null, NULL or ~ written out
        PlainScalar,  // an unquoted scalar
        QuotedScalar,
        Sequence,
        Mapping,
    };
    Kind kind = Kind::Empty;
    std::string text;  // scalars, and the spelling of a written-out null
    std::vector<std::pair<NodePtr, NodePtr>> entries;  // mapping keys and values, in order
    int line = 0;                                      // 1-based
    int column = 0;                                    // 1-based
};

// The documents of a YAML text (none for an empty or comment-only text), aliases resolved.
platform::Result<std::vector<NodePtr>> parse_documents(const std::string& text);

}  // namespace server::yaml
