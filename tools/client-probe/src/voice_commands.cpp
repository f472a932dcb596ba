/*
 * Builds the table entries for the voice commands. Parsing checks the words and stores the
 * converted values in an action; what depends on the moment, such as whether there is a VoiceApp
 * and which id a user name has, is settled when the action runs. Small factories make the entries
 * that share a shape, while peer-audio and sound have parsers of their own. Every action goes
 * through on_voice, so the check for a missing VoiceApp stands in one place.
 */
#include "voice_commands.hpp"

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>

#include "voice_app.hpp"

namespace client_probe {
namespace {

using client::VoiceCommand;

// Exact match only: "ON" or "1" gives nothing, which the callers report as a usage error.
std::optional<bool> on_off(const std::string& text) {
    if (text == "on") {
        return true;
    }
    if (text == "off") {
        return false;
    }
    return std::nullopt;
}

// strtof stops at the first character it cannot use: "0.5x" leaves the end at "x" and is refused.
// Empty text would pass that test, so it has its own. "nan", "inf" and an overflowing "1e99" fail
// the finite check. No range is enforced, so "-3" is passed on.
std::optional<float> level(const std::string& text) {
    char* end = nullptr;
    const float value = std::strtof(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

platform::Error usage_error(std::string_view usage) {
    return platform::fail("expected \"" + std::string(usage) + "\"");
}

// Runs the action on the probe's voice, or ends the run when the probe has none.
Action on_voice(std::function<void(VoiceApp&, ScriptContext&)> act) {
    return [act = std::move(act)](ScriptContext& context) {
        // Checked at run time: such a script still parses, and ends with status 2 when it reaches
        // its first voice command.
        if (context.voice == nullptr) {
            context.fail(kExitBadInput, "voice commands need --voice");
            return;
        }
        act(*context.voice, context);
    };
}

// NAME|default as the optional device name.
std::optional<std::string> device_name(const std::string& rest) {
    // Uses the rest of the line and not a single word, so a device name may contain spaces. Only
    // the exact word "default" selects the system's device.
    if (rest == "default") {
        return std::nullopt;
    }
    return rest;
}

// The usage text is captured as a view, so it must outlive the table, as string literals do.
ScriptCommand switch_command(std::string_view name, std::string_view usage,
                             void (VoiceApp::*set)(bool)) {
    return {
        name, usage,
        [usage, set](const Arguments& words, const std::string&) -> platform::Result<Action> {
            // The count is tested first, so words[0] is not read from an empty list.
            const auto on = words.size() == 1 ? on_off(words[0]) : std::nullopt;
            if (!on) {
                return usage_error(usage);
            }
            return on_voice([on = *on, set](VoiceApp& voice, ScriptContext&) { (voice.*set)(on); });
        }};
}

// Command must be constructible from one float. It is sent as it is, without a VoiceApp method of
// its own.
template <typename Command>
ScriptCommand level_command(std::string_view name, std::string_view usage) {
    return {name, usage,
            [usage](const Arguments& words, const std::string&) -> platform::Result<Action> {
                const auto value = words.size() == 1 ? level(words[0]) : std::nullopt;
                if (!value) {
                    return usage_error(usage);
                }
                return on_voice([value = *value](VoiceApp& voice, ScriptContext&) {
                    voice.send(Command{value});
                });
            }};
}

template <typename Command>
ScriptCommand device_command(std::string_view name, std::string_view usage) {
    return {name, usage,
            [usage](const Arguments& words, const std::string& rest) -> platform::Result<Action> {
                // Refuses a missing name here, since an empty rest would otherwise be sent as a
                // device name.
                if (words.empty()) {
                    return usage_error(usage);
                }
                return on_voice([device = device_name(rest)](VoiceApp& voice, ScriptContext&) {
                    voice.send(Command{device});
                });
            }};
}

platform::Result<Action> parse_peer_audio(const Arguments& words, const std::string&) {
    constexpr std::string_view usage = "peer-audio USER VOLUME MUTED";
    // "peer-audio Bob 0.5 off" gives volume 0.5 and muted false; any other number of words leaves
    // both empty and ends in the usage error.
    const auto volume = words.size() == 3 ? level(words[1]) : std::nullopt;
    const auto muted = words.size() == 3 ? on_off(words[2]) : std::nullopt;
    if (!volume || !muted) {
        return usage_error(usage);
    }
    return on_voice([user = words[0], volume = *volume, muted = *muted](VoiceApp& voice,
                                                                        ScriptContext& context) {
        // Looked up when the action runs, because the user may join only after the line was
        // parsed. A name still unknown then ends the run.
        const auto id = context.users.resolve(user);
        if (!id) {
            context.fail(kExitBadInput, "unknown user " + user);
            return;
        }
        voice.send(VoiceCommand::SetPeerAudio{*id, volume, muted});
    });
}

platform::Result<Action> parse_sound(const Arguments& words, const std::string&) {
    constexpr std::string_view usage = "sound joined|left|chat";
    if (words.size() != 1) {
        return usage_error(usage);
    }
    // The initial value is never sent: each accepted word sets its own, and the last branch
    // returns.
    audio::Sound sound{};
    if (words[0] == "joined") {
        sound = audio::Sound::UserJoined;
    } else if (words[0] == "left") {
        sound = audio::Sound::UserLeft;
    } else if (words[0] == "chat") {
        sound = audio::Sound::UserChat;
    } else {
        return usage_error(usage);
    }
    return on_voice(
        [sound](VoiceApp& voice, ScriptContext&) { voice.send(VoiceCommand::PlaySound{sound}); });
}

// The name doubles as the usage text. Extra words are refused, not ignored, so "voice-stop now" is
// an error.
ScriptCommand no_argument(std::string_view name, void (VoiceApp::*act)()) {
    return {name, name,
            [name, act](const Arguments& words, const std::string&) -> platform::Result<Action> {
                if (!words.empty()) {
                    return usage_error(name);
                }
                return on_voice([act](VoiceApp& voice, ScriptContext&) { (voice.*act)(); });
            }};
}

}  // namespace

std::vector<ScriptCommand> voice_script_commands() {
    return {
        switch_command("mute", "mute on|off", &VoiceApp::set_muted),
        switch_command("deafen", "deafen on|off", &VoiceApp::set_deafened),
        switch_command("mic-test", "mic-test on|off", &VoiceApp::set_mic_test),
        level_command<VoiceCommand::SetGateThreshold>("gate", "gate V"),
        level_command<VoiceCommand::SetInputGain>("input-gain", "input-gain V"),
        level_command<VoiceCommand::SetOutputVolume>("output-volume", "output-volume V"),
        device_command<VoiceCommand::SetInputDevice>("input-device", "input-device NAME|default"),
        device_command<VoiceCommand::SetOutputDevice>("output-device",
                                                      "output-device NAME|default"),
        {"peer-audio", "peer-audio USER VOLUME MUTED", parse_peer_audio},
        no_argument("voice-start", &VoiceApp::start),
        no_argument("voice-stop", &VoiceApp::stop),
        {"sound", "sound joined|left|chat", parse_sound},
    };
}

}  // namespace client_probe
