#pragma once

// A JSON value as the settings reader sees it: objects keep every member in file order,
// repeated names included, so that the reader can tell records (no repeats) from the
// peer map (the later entry wins). Containers nested deeper than any record are not kept.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace client::config {

struct JsonNode {
    enum class Kind {
        Null,
        Bool,
        Integer,   // a number without fraction or exponent, in int64
        Unsigned,  // such a number above the int64 range
        Float,     // any other number
        String,
        Array,
        Object,
        NotKept,  // a container too deep to belong to any record
    };

    Kind kind = Kind::Null;
    bool boolean = false;
    std::int64_t integer = 0;
    std::uint64_t unsigned_integer = 0;
    double number = 0.0;
    std::string text;
    std::vector<JsonNode> items;     // array elements, or member values
    std::vector<std::string> names;  // member names of an object, beside `items`
};

// No record lies deeper than this many containers (the root object is the first).
inline constexpr std::size_t MAX_KEPT_DEPTH = 3;

// Exactly one JSON value with only space, tab, CR or LF around it, else none.
std::optional<JsonNode> parse_json_tree(std::string_view text);

}  // namespace client::config
