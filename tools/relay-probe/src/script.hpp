#pragma once

// One line of the probe's script.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace relay_probe {

struct Command {
    enum class Kind {
        Chat,        // text
        Speaking,    // flag
        VoiceState,  // first = muted, second = deafened
        Share,       // first = width, second = height
        Unshare,
        Subscribe,    // text = display name
        Unsubscribe,  // text = display name
        Keyframe,     // text = display name
        Image,        // text = file
        Voice,        // first = count, second = payload bytes
        VideoFrame,   // first = bytes, flag = keyframe
        StreamSound,  // first = count
        Wait,         // first = milliseconds
        Raw,          // first = channel, text = the bytes (not meant to be valid)
        Quit,
    };
    Kind kind = Kind::Quit;
    std::string text;
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    bool flag = false;
};

// None for a blank line or a comment ("# ..."); an error for anything not understood.
platform::Result<std::optional<Command>> parse_command(std::string_view line);

}  // namespace relay_probe
