/*
 * Parses one script line into a Command without running it. The line is trimmed and split into a
 * verb and its arguments, and each verb then checks its own argument count and ranges. These
 * limits matter to Probe::execute, which narrows and uses the values without checking again. The
 * helpers work on views into the caller's line, so text kept in a Command is copied into its own
 * string.
 */
#include "script.hpp"

#include "payload.hpp"

#include <charconv>
#include <vector>

namespace relay_probe {
namespace {

// Carriage returns count as blanks, so scripts with Windows line endings work.
std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// Runs of blanks separate words and yield no empty ones: "1280  720" gives "1280" and "720". The
// views stay valid only as long as the text they point into.
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    while (!(text = trim(text)).empty()) {
        const auto end = text.find_first_of(" \t");
        out.push_back(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end);
    }
    return out;
}

std::optional<std::uint64_t> number(std::string_view text, std::uint64_t max) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be digits. "10x" stops early, "-1" and an empty text do not parse, and a
    // value too big for 64 bits reports an error before the max check.
    if (error != std::errc{} || end != text.data() + text.size() || value > max) {
        return std::nullopt;
    }
    return value;
}

// "-" stands for no bytes at all.
std::optional<std::string> hex_bytes(std::string_view text) {
    if (text == "-") {
        return std::string{};
    }
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        const auto [end, error] = std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
        // Checking the end catches a pair with only one valid digit: "1g" parses as 1 but stops
        // after one character.
        if (error != std::errc{} || end != text.data() + i + 2) {
            return std::nullopt;
        }
        out += static_cast<char>(value);
    }
    return out;
}

}  // namespace

// There are three outcomes: an error for a bad line, success with an empty optional for a blank or
// # line, and success with a command.
platform::Result<std::optional<Command>> parse_command(std::string_view line) {
    line = trim(line);
    if (line.empty() || line.front() == '#') {
        return std::optional<Command>{};
    }
    const auto space = line.find_first_of(" \t");
    const auto verb = line.substr(0, space);
    const auto rest =
        space == std::string_view::npos ? std::string_view{} : trim(line.substr(space));
    const auto args = words(rest);
    const auto bad = [&](std::string_view usage) {
        return platform::fail("bad command \"" + std::string(line) +
                              "\", expected: " + std::string(usage));
    };
    using Kind = Command::Kind;
    Command command;

    if (verb == "chat") {
        // The text is the rest of the line as typed, after the one separating space.
        command.kind = Kind::Chat;
        // Takes the text from line and not from rest, so extra leading blanks survive: "chat   hi"
        // sends two spaces and "hi". Trailing blanks are already gone, and a bare "chat" gives an
        // empty text.
        command.text = space == std::string_view::npos ? "" : std::string(line.substr(space + 1));
        return std::optional{command};
    }
    if (verb == "speaking") {
        if (args.size() != 1 || (args[0] != "on" && args[0] != "off")) {
            return bad("speaking on|off");
        }
        command.kind = Kind::Speaking;
        command.flag = args[0] == "on";
        return std::optional{command};
    }
    if (verb == "voice-state") {
        const auto muted = args.size() == 2 ? number(args[0], 1) : std::nullopt;
        const auto deafened = args.size() == 2 ? number(args[1], 1) : std::nullopt;
        if (!muted || !deafened) {
            return bad("voice-state MUTED DEAFENED (0 or 1 each)");
        }
        command.kind = Kind::VoiceState;
        command.first = *muted;
        command.second = *deafened;
        return std::optional{command};
    }
    if (verb == "share") {
        // A wrong argument count becomes nullopt here, so one check below covers count, syntax and
        // range. The maximum is what fits the 16-bit fields in Probe.
        const auto width = args.size() == 2 ? number(args[0], 65535) : std::nullopt;
        const auto height = args.size() == 2 ? number(args[1], 65535) : std::nullopt;
        if (!width || !height) {
            return bad("share WIDTH HEIGHT");
        }
        command.kind = Kind::Share;
        command.first = *width;
        command.second = *height;
        return std::optional{command};
    }
    if (verb == "unshare" || verb == "quit") {
        if (!args.empty()) {
            return bad(verb);
        }
        command.kind = verb == "quit" ? Kind::Quit : Kind::Unshare;
        return std::optional{command};
    }
    if (verb == "subscribe" || verb == "unsubscribe" || verb == "keyframe" || verb == "image") {
        if (rest.empty()) {
            return bad(std::string(verb) + (verb == "image" ? " FILE" : " NAME"));
        }
        command.kind = verb == "subscribe"     ? Kind::Subscribe
                       : verb == "unsubscribe" ? Kind::Unsubscribe
                       : verb == "keyframe"    ? Kind::Keyframe
                                               : Kind::Image;
        // Uses the whole rest of the line, so user names and file paths may contain spaces.
        command.text = std::string(rest);
        return std::optional{command};
    }
    if (verb == "voice") {
        const auto count =
            !args.empty() && args.size() <= 2 ? number(args[0], 1'000'000) : std::nullopt;
        // With one argument the size falls back to kDefaultVoiceBytes. Too many arguments are
        // caught through count, which is then empty.
        const auto size = args.size() == 2 ? number(args[1], 512)
                                           : std::optional<std::uint64_t>{kDefaultVoiceBytes};
        if (!count || !size || *size == 0) {
            return bad("voice COUNT [BYTES] (1 to 512 bytes)");
        }
        command.kind = Kind::Voice;
        command.first = *count;
        command.second = *size;
        return std::optional{command};
    }
    if (verb == "video-frame") {
        const auto size =
            !args.empty() && args.size() <= 2 ? number(args[0], 275'400) : std::nullopt;
        // The second word is optional but must be exactly "key"; its mere presence then sets the
        // flag.
        if (!size || *size == 0 || (args.size() == 2 && args[1] != "key")) {
            return bad("video-frame BYTES [key] (1 to 275400 bytes)");
        }
        command.kind = Kind::VideoFrame;
        command.first = *size;
        command.flag = args.size() == 2;
        return std::optional{command};
    }
    if (verb == "stream-sound" || verb == "wait") {
        // The shared limit of 3,600,000 means one hour for wait, but 20 hours for stream-sound at
        // one packet every 20 ms.
        const auto value = args.size() == 1 ? number(args[0], 3'600'000) : std::nullopt;
        if (!value) {
            return bad(std::string(verb) + (verb == "wait" ? " MS" : " COUNT"));
        }
        command.kind = verb == "wait" ? Kind::Wait : Kind::StreamSound;
        command.first = *value;
        return std::optional{command};
    }
    if (verb == "raw") {
        const auto channel = args.size() == 2 ? number(args[0], 4) : std::nullopt;
        const auto bytes = args.size() == 2 ? hex_bytes(args[1]) : std::nullopt;
        if (!channel || !bytes) {
            return bad("raw CHANNEL HEXBYTES|- (channel 0 to 4)");
        }
        command.kind = Kind::Raw;
        command.first = *channel;
        // The string serves as a byte container here and may hold zero bytes, since its length is
        // stored separately.
        command.text = *bytes;
        return std::optional{command};
    }
    return platform::fail("unknown command \"" + std::string(verb) + "\"");
}

}  // namespace relay_probe
