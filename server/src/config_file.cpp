/*
 * Loads a Config from a YAML file, or writes a file of defaults when there is none. parse_config
 * gets a node tree from yaml::parse_documents, and read_record walks it with the tables from
 * config_fields, in which each Field pairs a key with a closure that fills one member. A section
 * is a field whose closure calls read_record again. The first error ends the walk and is handed
 * back up as a Result. Reading starts from a default Config, so absent keys keep their defaults.
 * config_to_yaml lists the same keys by hand, so a new setting belongs in both places.
 */
#include "config_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <set>
#include <string_view>
#include <vector>

#include "text_file.hpp"
#include "yaml_tree.hpp"

namespace server {
namespace {

constexpr std::size_t kConfigFileBytes = 1024 * 1024;

using platform::Error;
using platform::Result;
using yaml::Node;
using yaml::NodePtr;

std::string at(const Node& node) {
    return " at line " + std::to_string(node.line) + " column " + std::to_string(node.column);
}

std::string shape(const Node& node) {
    switch (node.kind) {
        case Node::Kind::Empty:
            return "empty value";
        case Node::Kind::Null:
            return "null";
        case Node::Kind::PlainScalar:
        case Node::Kind::QuotedScalar:
            return "string \"" + node.text + "\"";
        case Node::Kind::Sequence:
            return "sequence";
        case Node::Kind::Mapping:
            return "map";
    }
    // Reached only for a kind outside the cases above. Without a default label, compilers can warn
    // when a new kind is not handled.
    return "value";
}

Error invalid(const std::string& key_path, const Node& node, const std::string& expected) {
    return platform::fail(key_path + ": invalid type: " + shape(node) + ", expected " + expected +
                          at(node));
}

// Takes an optional plus sign, then decimal, 0x or 0o digits. A leading zero does not change the
// base: 010 is ten, while 0o10 is eight and 0x10 is sixteen. A minus sign is refused, since
// from_chars does not accept one for an unsigned type.
std::optional<std::uint64_t> parse_core_integer(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    int base = 10;
    if (text.starts_with("0x")) {
        base = 16;
        text.remove_prefix(2);
    } else if (text.starts_with("0o")) {
        base = 8;
        text.remove_prefix(2);
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // Refuses a bare "+" or "0x", a value beyond 64 bits, and trailing text such as the "a" in
    // "12a".
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// One record's keys: each reads its value into the record.
template <typename Record>
using FieldReader = std::function<Result<void>(Record&, const Node&, const std::string&)>;

template <typename Record>
struct Field {
    std::string_view name;
    FieldReader<Record> read;
};

Result<void> read_text(std::string& out, const Node& node, const std::string& key_path) {
    switch (node.kind) {
        case Node::Kind::Empty:
            // A key with nothing after it sets the text to empty instead of keeping the default.
            out.clear();
            return {};
        // For a required text, null is no special value: the node's own text is stored.
        // read_optional_text differs here and treats it as not set.
        case Node::Kind::Null:
        case Node::Kind::PlainScalar:
        case Node::Kind::QuotedScalar:
            out = node.text;
            return {};
        default:
            return invalid(key_path, node, "a string");
    }
}

Result<void> read_optional_text(std::optional<std::string>& out, const Node& node,
                                const std::string& key_path) {
    switch (node.kind) {
        case Node::Kind::Empty:
        case Node::Kind::Null:
            out.reset();
            return {};
        // A quoted scalar is kept as text whatever it spells, so quoting is the way to give a
        // value that would otherwise count as null.
        case Node::Kind::PlainScalar:
        case Node::Kind::QuotedScalar:
            out = node.text;
            return {};
        default:
            return invalid(key_path, node, "a string or null");
    }
}

template <typename Int>
Result<void> read_unsigned(Int& out, const Node& node, const std::string& key_path) {
    const std::string expected =
        "an unsigned integer from 0 to " + std::to_string(std::numeric_limits<Int>::max());
    // A quoted number is a string and is refused, so port: "5000" fails where port: 5000 works.
    if (node.kind != Node::Kind::PlainScalar) {
        return invalid(key_path, node, expected);
    }
    const auto value = parse_core_integer(node.text);
    // The value is parsed in 64 bits and compared with the member's own range before the cast. For
    // the 16-bit port, 70000 is refused here; the cast alone would turn it into 4464.
    if (!value || *value > std::numeric_limits<Int>::max()) {
        return platform::fail(key_path + ": invalid value: \"" + node.text + "\", expected " +
                              expected + at(node));
    }
    out = static_cast<Int>(*value);
    return {};
}

Result<void> read_bool(bool& out, const Node& node, const std::string& key_path) {
    if (node.kind == Node::Kind::PlainScalar) {
        const std::string& t = node.text;
        // These three spellings of each word are the whole set. Others, such as yes or on, and
        // quoted ones fall through to the type error.
        if (t == "true" || t == "True" || t == "TRUE") {
            out = true;
            return {};
        }
        if (t == "false" || t == "False" || t == "FALSE") {
            out = false;
            return {};
        }
    }
    return invalid(key_path, node, "a boolean");
}

// Reads a mapping into a record: unknown keys are skipped, repeated ones refused.
template <typename Record>
Result<void> read_record(Record& record, const Node& node, const std::string& key_path,
                         std::string_view record_name, const std::vector<Field<Record>>& fields) {
    // A section heading with nothing under it leaves the record's defaults in place. A null is not
    // covered by this and fails the mapping check below.
    if (node.kind == Node::Kind::Empty) {
        return {};
    }
    if (node.kind != Node::Kind::Mapping) {
        return invalid(key_path.empty() ? std::string("configuration") : key_path, node,
                       "struct " + std::string(record_name));
    }
    // Holds just the keys that matched a field, so this function does not object to an unknown key
    // that is repeated.
    std::set<std::string, std::less<>> seen;
    for (const auto& [key, value] : node.entries) {
        // A key that is not a scalar cannot match a field name, so it is passed over like an
        // unknown one.
        if (key->kind != Node::Kind::PlainScalar && key->kind != Node::Kind::QuotedScalar) {
            continue;
        }
        // The loop goes on after a match, so names within one table must differ. A name listed
        // twice would make a single key count as its own duplicate.
        for (const auto& field : fields) {
            if (field.name != key->text) {
                continue;
            }
            // Paths grow by one name per level, as in authentication.issuer.bind, and a top-level
            // key stands alone.
            const std::string child_path =
                key_path.empty() ? key->text : key_path + "." + key->text;
            if (!seen.insert(key->text).second) {
                return platform::fail((key_path.empty() ? std::string("configuration") : key_path) +
                                      ": duplicate field `" + key->text + "`" + at(*key));
            }
            // An error can leave the record partly filled, so the caller must discard it, as
            // parse_config does.
            if (auto read = field.read(record, *value, child_path); !read) {
                return read;
            }
        }
    }
    return {};
}

// The member pointer is fixed when the table is built, and the record is supplied when the field
// is read. One table can therefore fill any record of its type.
template <typename Record, typename Member>
Field<Record> text_field(std::string_view name, Member Record::*member) {
    return {name, [member](Record& r, const Node& n, const std::string& p) {
                return read_text(r.*member, n, p);
            }};
}

template <typename Record, typename Member>
Field<Record> optional_text_field(std::string_view name, Member Record::*member) {
    return {name, [member](Record& r, const Node& n, const std::string& p) {
                return read_optional_text(r.*member, n, p);
            }};
}

template <typename Record, typename Member>
Field<Record> unsigned_field(std::string_view name, Member Record::*member) {
    // The accepted range follows from the type of the member, so changing that type in the
    // settings record changes the limit and the error text with it.
    return {name, [member](Record& r, const Node& n, const std::string& p) {
                return read_unsigned(r.*member, n, p);
            }};
}

template <typename Record, typename Section>
Field<Record> section_field(std::string_view name, Section Record::*member,
                            std::string_view record_name, std::vector<Field<Section>> fields) {
    // The nested table moves into the closure and lives as long as the field does. record_name and
    // name are views and are not owned, so they must outlast the table; config_fields passes
    // string literals.
    return {name, [member, record_name, fields = std::move(fields)](Record& r, const Node& n,
                                                                    const std::string& p) {
                return read_record(r.*member, n, p, record_name, fields);
            }};
}

std::vector<Field<Config>> config_fields() {
    std::vector<Field<ServerSettings>> server = {
        text_field("name", &ServerSettings::name),
        text_field("host", &ServerSettings::host),
        unsigned_field("port", &ServerSettings::port),
        optional_text_field("public_address", &ServerSettings::public_address),
        text_field("greeting_message", &ServerSettings::greeting_message),
    };
    std::vector<Field<NetworkSettings>> network = {
        unsigned_field("max_clients", &NetworkSettings::max_clients),
        unsigned_field("bytes_per_tick", &NetworkSettings::bytes_per_tick),
    };
    std::vector<Field<LimitSettings>> limits = {
        unsigned_field("max_sharers", &LimitSettings::max_sharers),
        unsigned_field("max_viewers_per_stream", &LimitSettings::max_viewers_per_stream),
        unsigned_field("max_chat_bytes", &LimitSettings::max_chat_bytes),
        unsigned_field("max_images_per_minute", &LimitSettings::max_images_per_minute),
    };
    // Built before authentication, which takes this table over. Inner tables have to be complete
    // before the section that holds them.
    std::vector<Field<IssuerSettings>> issuer = {
        text_field("bind", &IssuerSettings::bind),
        optional_text_field("password", &IssuerSettings::password),
    };
    // secure is the one boolean setting, so its reader is written in place without a helper like
    // the others.
    std::vector<Field<AuthSettings>> authentication = {
        {"secure", [](AuthSettings& a, const Node& n,
                      const std::string& p) { return read_bool(a.secure, n, p); }},
        text_field("private_key_file", &AuthSettings::private_key_file),
        section_field("issuer", &AuthSettings::issuer, "IssuerSettings", std::move(issuer)),
    };
    std::vector<Field<LoggingSettings>> logging = {
        text_field("level", &LoggingSettings::level),
        unsigned_field("stats_interval_secs", &LoggingSettings::stats_interval_secs),
    };
    return {
        section_field("server", &Config::server, "ServerSettings", std::move(server)),
        section_field("network", &Config::network, "NetworkSettings", std::move(network)),
        section_field("limits", &Config::limits, "LimitSettings", std::move(limits)),
        section_field("authentication", &Config::authentication, "AuthSettings",
                      std::move(authentication)),
        section_field("logging", &Config::logging, "LoggingSettings", std::move(logging)),
    };
}

Result<void> write_whole_file(const std::string& path, std::string_view content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return platform::fail(std::strerror(errno));
    }
    // The error code comes back as a value, so the close that follows cannot overwrite it as it
    // could errno.
    if (const int error = write_all(fd, content); error != 0) {
        ::close(fd);
        return platform::fail(std::strerror(error));
    }
    // Some file systems report a failed write only at close, so the file counts as written when
    // this succeeds too.
    if (::close(fd) != 0) {
        return platform::fail(std::strerror(errno));
    }
    return {};
}

}  // namespace

Result<Config> parse_config(const std::string& text) {
    auto documents = yaml::parse_documents(text);
    if (!documents) {
        return documents.error();
    }
    Config config;
    // Text without any document is not an error: the defaults are returned unchanged.
    if (documents->empty()) {
        return config;
    }
    if (documents->size() > 1) {
        return platform::fail(
            "deserializing from YAML containing more than one document is not supported");
    }
    // The empty key path marks the root. read_record then calls it "configuration" in its messages
    // and begins child paths without a dot.
    if (auto read = read_record(config, *documents->front(), "", "Config", config_fields());
        !read) {
        return read.error();
    }
    return config;
}

// Emits block YAML, indented two spaces per level, in the same key order as config_fields.
std::string config_to_yaml(const Config& c) {
    std::string out;
    auto line = [&out](int indent, std::string_view key, const std::string& value) {
        out.append(static_cast<std::size_t>(indent), ' ');
        out += key;
        out += ':';
        // An empty value leaves the bare key and colon. Section headings are made this way, and
        // read_text turns the same form back into empty text.
        if (!value.empty()) {
            out += ' ';
            out += value;
        }
        out += '\n';
    };
    // An absent setting is written as the word null, unquoted, so that the key still shows in the
    // file and reads back as not set.
    auto optional = [](const std::optional<std::string>& v) { return v ? *v : "null"; };
    line(0, "server", "");
    line(2, "name", c.server.name);
    line(2, "host", c.server.host);
    line(2, "port", std::to_string(c.server.port));
    line(2, "public_address", optional(c.server.public_address));
    line(2, "greeting_message", c.server.greeting_message);
    line(0, "network", "");
    line(2, "max_clients", std::to_string(c.network.max_clients));
    line(2, "bytes_per_tick", std::to_string(c.network.bytes_per_tick));
    line(0, "limits", "");
    line(2, "max_sharers", std::to_string(c.limits.max_sharers));
    line(2, "max_viewers_per_stream", std::to_string(c.limits.max_viewers_per_stream));
    line(2, "max_chat_bytes", std::to_string(c.limits.max_chat_bytes));
    line(2, "max_images_per_minute", std::to_string(c.limits.max_images_per_minute));
    line(0, "authentication", "");
    line(2, "secure", c.authentication.secure ? "true" : "false");
    line(2, "private_key_file", c.authentication.private_key_file);
    line(2, "issuer", "");
    line(4, "bind", c.authentication.issuer.bind);
    line(4, "password", optional(c.authentication.issuer.password));
    line(0, "logging", "");
    line(2, "level", c.logging.level);
    line(2, "stats_interval_secs", std::to_string(c.logging.stats_interval_secs));
    return out;
}

std::optional<Config> load_or_create_config(const std::string& path, std::ostream& messages) {
    std::error_code query_error;
    const bool exists = std::filesystem::exists(path, query_error) && !query_error;
    if (!exists) {
        Config defaults;
        // A failed write is reported but does not stop the start: the defaults are returned either
        // way.
        if (auto written = write_whole_file(path, config_to_yaml(defaults)); written) {
            messages << "Wrote default configuration to " << path << '\n';
        } else {
            messages << "Could not save default config to " << path << ": "
                     << written.error().message << '\n';
        }
        return defaults;
    }
    // Joins reading and parsing into one Result, so an unreadable file, one that is not UTF-8 and
    // one with a bad setting share the message below.
    auto parsed = [&]() -> Result<Config> {
        auto text = read_utf8_file(path, kConfigFileBytes);
        if (!text) {
            return text.error();
        }
        return parse_config(*text);
    }();
    if (!parsed) {
        // The file is left untouched and nothing is returned, so a typing mistake does not make
        // the server run on defaults unnoticed.
        messages << "Failed to parse config " << path << ": " << parsed.error().message << '\n'
                 << "Fix the file, or delete it to regenerate defaults.\n";
        return std::nullopt;
    }
    return std::move(parsed).value();
}

}  // namespace server
