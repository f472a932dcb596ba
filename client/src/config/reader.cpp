// Maps a JSON tree onto the settings record. Every rule break rejects the whole file.

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <limits>
#include <string_view>
#include <unordered_set>

#include "client/config/settings_file.hpp"
#include "config/json_tree.hpp"
#include "protocol/encoding.hpp"

namespace client::config {
namespace {

using Kind = JsonNode::Kind;

// A record's object: no name twice, unknown names skipped.
class Record {
  public:
    // Checks the shape once, so that find can rely on unique names. The Record keeps only a
    // pointer to the node, which therefore has to outlive it.
    static std::optional<Record> of(const JsonNode& node) {
        if (node.kind != Kind::Object) {
            return std::nullopt;
        }
        std::unordered_set<std::string_view> names;
        for (const std::string& name : node.names) {
            if (!names.insert(name).second) {
                return std::nullopt;
            }
        }
        return Record(node);
    }

    const JsonNode* find(std::string_view name) const {
        // names and items run side by side: the name at index 2 belongs to the value at index 2.
        // The first match is the only one, because of() refused repeats.
        const auto found = std::find(node_->names.begin(), node_->names.end(), name);
        return found == node_->names.end()
                   ? nullptr
                   : &node_->items[static_cast<std::size_t>(found - node_->names.begin())];
    }

  private:
    explicit Record(const JsonNode& node) : node_(&node) {}
    const JsonNode* node_;
};

// Any number, narrowed to 32 bits; beyond the float range it stays the largest finite
// float of its sign, so that a save cannot turn it into null.
std::optional<float> as_float(const JsonNode& node) {
    double value = 0.0;
    switch (node.kind) {
        case Kind::Integer:
            value = static_cast<double>(node.integer);
            break;
        case Kind::Unsigned:
            value = static_cast<double>(node.unsigned_integer);
            break;
        case Kind::Float:
            value = node.number;
            break;
        default:
            return std::nullopt;
    }
    // Clamping happens while the value is still a double, since converting one outside the float
    // range is undefined. 1e300 becomes FLT_MAX, about 3.4e38, and -1e300 its negative.
    return static_cast<float>(
        std::clamp(value, -static_cast<double>(FLT_MAX), static_cast<double>(FLT_MAX)));
}

// Only numbers written without fraction or exponent pass: 800 is accepted, while 800.0 arrives as
// Float and is refused. Values outside 32 bits are refused rather than clamped, unlike in
// as_float.
std::optional<std::int32_t> as_int(const JsonNode& node) {
    if (node.kind != Kind::Integer || node.integer < std::numeric_limits<std::int32_t>::min() ||
        node.integer > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(node.integer);
}

std::optional<bool> as_bool(const JsonNode& node) {
    if (node.kind != Kind::Bool) {
        return std::nullopt;
    }
    return node.boolean;
}

std::optional<std::string> as_text(const JsonNode& node) {
    if (node.kind != Kind::String || !protocol::is_valid_utf8(node.text)) {
        return std::nullopt;
    }
    return node.text;
}

// Reads required and optional members into a record; `ok` turns false at the first break.
class Fields {
  public:
    explicit Fields(const Record& record) : record_(record) {}

    bool ok() const { return ok_; }

    // A missing name is a break, and so is null, because every converter used here refuses a Null
    // node. After an earlier break the field is left untouched.
    template <typename T, typename Convert>
    void required(std::string_view name, T& out, Convert convert) {
        const JsonNode* node = record_.find(name);
        if (!ok_ || node == nullptr) {
            ok_ = false;
            return;
        }
        assign(convert(*node), out);
    }

    // Absent and null both mean an empty field, but a present value of the wrong kind is still a
    // break; it is not treated as absent.
    template <typename T, typename Convert>
    void optional(std::string_view name, std::optional<T>& out, Convert convert) {
        const JsonNode* node = record_.find(name);
        if (!ok_) {
            return;
        }
        if (node == nullptr || node->kind == Kind::Null) {
            out.reset();
            return;
        }
        std::optional<T> value = convert(*node);
        if (!value) {
            ok_ = false;
            return;
        }
        out = std::move(value);
    }

  private:
    // T is deduced from both arguments, so a converter must return an optional of exactly the
    // field's type. Reading a float field with as_int does not compile.
    template <typename T>
    void assign(std::optional<T>&& value, T& out) {
        if (!value) {
            ok_ = false;
            return;
        }
        out = std::move(*value);
    }

    // Only a reference: the Record has to live as long as this object, as it does in read_record.
    const Record& record_;
    bool ok_ = true;
};

// Turns one object into a T. The fill function can list its fields without testing each one,
// because a break makes the later calls do nothing and ok() is asked once at the end. The result
// has the same shape as that of as_text or as_float, so a function built on this can itself serve
// as the converter for a nested record, as read_input does in read_audio.
template <typename T, typename Fill>
std::optional<T> read_record(const JsonNode& node, Fill fill) {
    const std::optional<Record> record = Record::of(node);
    if (!record) {
        return std::nullopt;
    }
    Fields fields(*record);
    T value{};
    fill(fields, value);
    if (!fields.ok()) {
        return std::nullopt;
    }
    return value;
}

std::optional<UserSettings> read_user(const JsonNode& node) {
    return read_record<UserSettings>(
        node, [](Fields& f, UserSettings& v) { f.required("nickname", v.nickname, as_text); });
}

std::optional<ConnectionSettings> read_server(const JsonNode& node) {
    return read_record<ConnectionSettings>(node, [](Fields& f, ConnectionSettings& v) {
        f.required("address", v.address, as_text);
        f.optional("token_url", v.token_url, as_text);
        // Taken as it stands in the file, sealed or plain; no decryption happens while reading.
        f.optional("token_password", v.token_password, as_text);
    });
}

std::optional<AudioInputSettings> read_input(const JsonNode& node) {
    return read_record<AudioInputSettings>(node, [](Fields& f, AudioInputSettings& v) {
        f.optional("device", v.device, as_text);
        f.required("gain", v.gain, as_float);
    });
}

std::optional<AudioOutputSettings> read_output(const JsonNode& node) {
    return read_record<AudioOutputSettings>(node, [](Fields& f, AudioOutputSettings& v) {
        f.optional("device", v.device, as_text);
        f.required("gain", v.gain, as_float);
    });
}

// Here the nesting reaches its limit: root, audio and input are three containers, which is exactly
// MAX_KEPT_DEPTH. A record placed inside input would arrive as NotKept and be refused by
// Record::of, so adding one means raising that constant as well.
std::optional<AudioSettings> read_audio(const JsonNode& node) {
    return read_record<AudioSettings>(node, [](Fields& f, AudioSettings& v) {
        f.required("input", v.input, read_input);
        f.required("output", v.output, read_output);
        f.required("gate_threshold", v.gate_threshold, as_float);
    });
}

std::optional<WindowSettings> read_window(const JsonNode& node) {
    return read_record<WindowSettings>(node, [](Fields& f, WindowSettings& v) {
        f.required("width", v.width, as_int);
        f.required("height", v.height, as_int);
        // The two coordinates are independent: either may be absent without the other.
        f.optional("x", v.x, as_int);
        f.optional("y", v.y, as_int);
    });
}

std::optional<KeybindAction> as_action(const JsonNode& node) {
    if (node.kind != Kind::String) {
        return std::nullopt;
    }
    // An empty result breaks the entry, and through read_keybinds the whole file, so an
    // unrecognised action is not just skipped.
    return keybind_action_from_name(node.text);
}

std::optional<KeybindEntry> read_keybind(const JsonNode& node) {
    return read_record<KeybindEntry>(node, [](Fields& f, KeybindEntry& v) {
        f.required("action", v.action, as_action);
        f.required("bind", v.bind, as_text);
    });
}

// Keeps the file's order and any repeated actions. An empty array is valid and gives an empty
// list, which then replaces the default keybinds instead of falling back to them.
std::optional<std::vector<KeybindEntry>> read_keybinds(const JsonNode& node) {
    if (node.kind != Kind::Array) {
        return std::nullopt;
    }
    std::vector<KeybindEntry> entries;
    entries.reserve(node.items.size());
    for (const JsonNode& item : node.items) {
        std::optional<KeybindEntry> entry = read_keybind(item);
        if (!entry) {
            return std::nullopt;
        }
        entries.push_back(std::move(*entry));
    }
    return entries;
}

std::optional<PeerAudioSettings> read_peer(const JsonNode& node) {
    return read_record<PeerAudioSettings>(node, [](Fields& f, PeerAudioSettings& v) {
        f.required("volume", v.volume, as_float);
        f.required("is_muted", v.is_muted, as_bool);
    });
}

// A map, not a record: a repeated name is no error, the later entry wins.
std::optional<std::map<std::string, PeerAudioSettings>> read_peers(const JsonNode& node) {
    if (node.kind != Kind::Object) {
        return std::nullopt;
    }
    std::map<std::string, PeerAudioSettings> peers;
    for (std::size_t i = 0; i < node.names.size(); ++i) {
        const std::string& name = node.names[i];
        // Each entry is checked before it is stored, so a malformed one rejects the file even when
        // a later entry of the same name would have replaced it.
        std::optional<PeerAudioSettings> peer = read_peer(node.items[i]);
        if (!peer || !protocol::is_valid_utf8(name)) {
            return std::nullopt;
        }
        // Plain insert would keep the first entry. With volume 0.5 and then 1.5 under one name,
        // 1.5 remains.
        peers.insert_or_assign(name, *peer);
    }
    return peers;
}

// A missing root member takes the default of its whole sub-record.
template <typename T, typename Read>
bool read_root_member(const Record& root, std::string_view name, T& out, Read read) {
    // Only absence gives the default. A null member is found, goes to its reader and is refused.
    // Defaults are not mixed into a member that is present either: an audio object without
    // gate_threshold fails instead of borrowing the default threshold.
    const JsonNode* node = root.find(name);
    if (node == nullptr) {
        return true;
    }
    std::optional<T> value = read(*node);
    if (!value) {
        return false;
    }
    out = std::move(*value);
    return true;
}

}  // namespace

std::optional<Settings> read_settings_text(std::string_view text) {
    // Checking the raw text first means that bad bytes reject the file even inside members that no
    // reader looks at.
    if (!protocol::is_valid_utf8(text)) {
        return std::nullopt;
    }
    const std::optional<JsonNode> tree = parse_json_tree(text);
    if (!tree) {
        return std::nullopt;
    }
    // root points into tree, so tree has to stay alive until the last member has been read.
    const std::optional<Record> root = Record::of(*tree);
    if (!root) {
        return std::nullopt;
    }
    // Starting from the defaults is what lets read_root_member leave a missing member alone. The
    // chain below stops at the first failure, and the partly filled settings are then dropped, so
    // callers get a complete record or none.
    Settings settings = default_settings();
    const bool ok = read_root_member(*root, "user", settings.user, read_user) &&
                    read_root_member(*root, "server", settings.server, read_server) &&
                    read_root_member(*root, "audio", settings.audio, read_audio) &&
                    read_root_member(*root, "window", settings.window, read_window) &&
                    read_root_member(*root, "keybinds", settings.keybinds, read_keybinds) &&
                    read_root_member(*root, "peer_settings", settings.peer_settings, read_peers);
    if (!ok) {
        return std::nullopt;
    }
    // Handled apart from the others because null is allowed here; like absence, it leaves the
    // default in place. Any other value must be valid text.
    const JsonNode* language = root->find("language");
    if (language != nullptr && language->kind != Kind::Null) {
        settings.language = as_text(*language);
        if (!settings.language) {
            return std::nullopt;
        }
    }
    return settings;
}

}  // namespace client::config
