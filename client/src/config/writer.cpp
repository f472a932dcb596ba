// The file's text: two-space indent, members in record order, floats in their shortest
// 32-bit form.

#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>

#include "client/config/settings_file.hpp"
#include "protocol/encoding.hpp"

namespace client::config {
namespace {

// Builds JSON text in one pass, appending to a single string. Each open() must be paired with a
// close() of the matching bracket, since the nesting is tracked only by the depth of firsts_ and
// the bracket characters are not checked. Commas and line breaks are placed by member_start(), so
// the value methods never deal with separators.
class JsonWriter {
  public:
    // Opens "{" or "["; no key for an array element or the root.
    void open(std::optional<std::string_view> key, char bracket) {
        member_start(key);
        out_ += bracket;
        // Pushed after member_start(), which must still see the parent container: the separator
        // and indent belong to the parent's level.
        firsts_.push_back(true);
    }
    void close(char bracket) {
        const bool empty = firsts_.back();
        // Popped before indent(), so the closing bracket lines up with the line that opened the
        // container. An empty container skips the line break and stays on one line, as in "[]".
        firsts_.pop_back();
        if (!empty) {
            out_ += '\n';
            indent();
        }
        out_ += bracket;
    }

    void text(std::string_view key, std::string_view value) {
        member_start(key);
        string(value);
    }
    // An absent value is written as null rather than left out, so the member is present in the
    // file either way.
    void optional_text(std::string_view key, const std::optional<std::string>& value) {
        if (value) {
            text(key, *value);
        } else {
            null(key);
        }
    }
    void number(std::string_view key, float value) {
        member_start(key);
        // JSON has no notation for infinity or NaN, so both become null.
        if (!std::isfinite(value)) {
            out_ += "null";
            return;
        }
        char buffer[32];
        // The shortest form that reads back as the same float fits easily in 32 characters, so the
        // error code is not consulted. Unlike printf, to_chars ignores the locale and always
        // writes a point.
        const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
        const std::string_view shortest(buffer, static_cast<std::size_t>(end - buffer));
        out_ += shortest;
        // Keeps whole numbers recognisable as floats: 1.0F comes out as "1" and becomes "1.0",
        // while "0.005" or a form with an exponent stays as it is.
        if (shortest.find_first_of(".e") == std::string_view::npos) {
            out_ += ".0";
        }
    }
    void integer(std::string_view key, std::int32_t value) {
        member_start(key);
        out_ += std::to_string(value);
    }
    void optional_integer(std::string_view key, const std::optional<std::int32_t>& value) {
        if (value) {
            integer(key, *value);
        } else {
            null(key);
        }
    }
    void boolean(std::string_view key, bool value) {
        member_start(key);
        out_ += value ? "true" : "false";
    }
    void null(std::string_view key) {
        member_start(key);
        out_ += "null";
    }

    bool valid() const { return valid_; }
    // Moves the text out, so this is the last call on a writer.
    std::string take() { return std::move(out_); }

  private:
    // Starts a member or element: a comma if the container already has one, then a new line at the
    // current depth, then the key if given. The root finds firsts_ empty and gets no separator.
    void member_start(std::optional<std::string_view> key) {
        if (!firsts_.empty()) {
            if (!firsts_.back()) {
                out_ += ',';
            }
            firsts_.back() = false;
            out_ += '\n';
            indent();
        }
        if (key) {
            string(*key);
            out_ += ": ";
        }
    }

    void indent() { out_.append(2 * firsts_.size(), ' '); }

    void string(std::string_view value) {
        if (!protocol::is_valid_utf8(value)) {
            // Only noted here, and never reset; the writing goes on and the caller checks valid()
            // once at the end. Keys pass through here too, so a bad peer name also counts.
            valid_ = false;
        }
        out_ += '"';
        for (const char c : value) {
            switch (c) {
                case '"':
                    out_ += "\\\"";
                    break;
                case '\\':
                    out_ += "\\\\";
                    break;
                case '\b':
                    out_ += "\\b";
                    break;
                case '\f':
                    out_ += "\\f";
                    break;
                case '\n':
                    out_ += "\\n";
                    break;
                case '\r':
                    out_ += "\\r";
                    break;
                case '\t':
                    out_ += "\\t";
                    break;
                default:
                    if (static_cast<unsigned char>(c) < 0x20) {
                        char escape[8];
                        std::snprintf(escape, sizeof escape, "\\u%04x",
                                      static_cast<unsigned>(static_cast<unsigned char>(c)));
                        out_ += escape;
                    } else {
                        out_ += c;
                    }
            }
        }
        out_ += '"';
    }

    std::string out_;
    std::vector<bool> firsts_;  // per open container: nothing written in it yet
    bool valid_ = true;
};

void write_device(JsonWriter& w, std::string_view key, const std::optional<std::string>& device,
                  float gain) {
    w.open(key, '{');
    w.optional_text("device", device);
    w.number("gain", gain);
    w.close('}');
}

}  // namespace

// Writes the settings in a fixed order and fails as a whole if one string is not valid UTF-8, so
// no partial text is returned. The password is written exactly as given; sealing it is up to the
// caller.
platform::Result<std::string> write_settings_text(const Settings& settings) {
    JsonWriter w;
    w.open({}, '{');

    w.open("user", '{');
    w.text("nickname", settings.user.nickname);
    w.close('}');

    w.open("server", '{');
    w.text("address", settings.server.address);
    w.optional_text("token_url", settings.server.token_url);
    w.optional_text("token_password", settings.server.token_password);
    w.close('}');

    w.open("audio", '{');
    write_device(w, "input", settings.audio.input.device, settings.audio.input.gain);
    write_device(w, "output", settings.audio.output.device, settings.audio.output.gain);
    w.number("gate_threshold", settings.audio.gate_threshold);
    w.close('}');

    w.open("window", '{');
    w.integer("width", settings.window.width);
    w.integer("height", settings.window.height);
    w.optional_integer("x", settings.window.x);
    w.optional_integer("y", settings.window.y);
    w.close('}');

    w.open("keybinds", '[');
    for (const KeybindEntry& entry : settings.keybinds) {
        w.open({}, '{');
        w.text("action", keybind_action_name(entry.action));
        w.text("bind", entry.bind);
        w.close('}');
    }
    w.close(']');

    w.open("peer_settings", '{');
    // The peer's name is itself the key of its object, and is escaped like any other string.
    for (const auto& [name, peer] : settings.peer_settings) {
        w.open(name, '{');
        w.number("volume", peer.volume);
        w.boolean("is_muted", peer.is_muted);
        w.close('}');
    }
    w.close('}');

    w.optional_text("language", settings.language);
    w.close('}');

    if (!w.valid()) {
        return platform::fail("a text is not valid UTF-8");
    }
    return w.take();
}

}  // namespace client::config
