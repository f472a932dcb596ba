/*
 * Builds the script commands for sharing a screen and for watching someone else's, and appends
 * them to the table that script lines are looked up in. A parser checks the words of its line at
 * once and hands back an action; nothing is sent until that action runs. The actions are all
 * wrapped by on_screen, which ends the run when there is no screen thread and turns a user name
 * into an id. Share, volume and mute requests then go to the screen thread, while watch and
 * unwatch go to the network thread.
 */
#include <charconv>
#include <cmath>
#include <string>

#include "client/send_mode.hpp"
#include "script.hpp"
#include "video/quality.hpp"

namespace client_probe {
namespace {

using client::NetCommand;
using client::ScreenCommand;

platform::Error usage_error(std::string_view usage) {
    return platform::fail("expected \"" + std::string(usage) + "\"");
}

// Runs `then` with the screen thread's sender and the user's id, or ends the run.
Action on_screen(std::optional<std::string> user,
                 std::function<void(ScriptContext&, std::uint64_t)> then) {
    // The name is looked up when the action runs, not when the line is parsed, so a script can
    // name a user who is not known yet at parse time.
    return [user = std::move(user), then = std::move(then)](ScriptContext& context) {
        if (context.screen == nullptr) {
            context.fail(kExitBadInput, "screen commands need --screen");
            return;
        }
        // Stays 0 when the command names no user; such callers ignore the argument.
        std::uint64_t id = 0;
        if (user) {
            const auto resolved = context.users.resolve(*user);
            if (!resolved) {
                context.fail(kExitBadInput, "unknown user " + *user);
                return;
            }
            id = *resolved;
        }
        then(context, id);
    };
}

// Dereferences context.screen without a check, so call it only from inside an on_screen action,
// which has already ruled out null.
void to_screen(ScriptContext& context, ScreenCommand command) {
    (void)client::send_message(*context.screen, std::move(command));
}

ScriptCommand share_command() {
    constexpr std::string_view usage = "share MONITOR QUALITY";
    return {
        "share", usage,
        [usage](const Arguments& words, const std::string&) -> platform::Result<Action> {
            std::size_t monitor = 0;
            // The word has to be used up to its last character: for "1x" parsing stops at the x
            // and for "abc" it never leaves the start, so both are refused.
            const bool number =
                words.size() == 2 &&
                std::from_chars(words[0].data(), words[0].data() + words[0].size(), monitor).ptr ==
                    words[0].data() + words[0].size();
            // The size is tested again here because this line runs even when the word count was
            // wrong, and words[1] may then not exist.
            const auto quality = words.size() == 2 ? video::parse_quality(words[1]) : std::nullopt;
            if (!number || !quality) {
                return usage_error(usage);
            }
            return on_screen(std::nullopt,
                             [monitor, quality = *quality](ScriptContext& context, std::uint64_t) {
                                 to_screen(context, ScreenCommand::StartShare{monitor, quality});
                             });
        }};
}

// The name doubles as the usage text. The parser keeps it as a view, so pass text that outlives
// the command table, such as a literal.
ScriptCommand no_argument(std::string_view name, std::function<ScreenCommand()> make) {
    return {name, name,
            [name, make](const Arguments& words, const std::string&) -> platform::Result<Action> {
                if (!words.empty()) {
                    return usage_error(name);
                }
                return on_screen(std::nullopt, [make](ScriptContext& context, std::uint64_t) {
                    to_screen(context, make());
                });
            }};
}

// watch and unwatch as the viewer window's opening and closing send them.
template <typename Command>
ScriptCommand viewer_command(std::string_view name, std::string_view usage) {
    return {name, usage,
            [usage](const Arguments& words, const std::string&) -> platform::Result<Action> {
                if (words.size() != 1) {
                    return usage_error(usage);
                }
                // The message goes out through the network channel, yet on_screen still demands a
                // screen thread, unlike the subscribe and unsubscribe commands, which send the
                // same messages without one.
                return on_screen(words[0], [](ScriptContext& context, std::uint64_t id) {
                    context.send(NetCommand(Command{id}));
                });
            }};
}

ScriptCommand stream_volume_command() {
    constexpr std::string_view usage = "stream-volume USER V";
    return {
        "stream-volume", usage,
        [usage](const Arguments& words, const std::string&) -> platform::Result<Action> {
            float volume = 0.0F;
            // from_chars also accepts "inf" and "nan", which is why a fully parsed number still
            // has to pass isfinite. No range is enforced here, so "-1" or "50" is passed on as it
            // is.
            if (words.size() != 2 ||
                std::from_chars(words[1].data(), words[1].data() + words[1].size(), volume).ptr !=
                    words[1].data() + words[1].size() ||
                !std::isfinite(volume)) {
                return usage_error(usage);
            }
            return on_screen(words[0], [volume](ScriptContext& context, std::uint64_t id) {
                to_screen(context, ScreenCommand::SetStreamVolume{id, volume});
            });
        }};
}

ScriptCommand stream_mute_command() {
    constexpr std::string_view usage = "stream-mute USER on|off";
    return {"stream-mute", usage,
            [usage](const Arguments& words, const std::string&) -> platform::Result<Action> {
                // Just these two spellings are taken, so after this check anything that is not
                // "on" must be "off".
                if (words.size() != 2 || (words[1] != "on" && words[1] != "off")) {
                    return usage_error(usage);
                }
                const bool muted = words[1] == "on";
                return on_screen(words[0], [muted](ScriptContext& context, std::uint64_t id) {
                    to_screen(context, ScreenCommand::SetStreamMuted{id, muted});
                });
            }};
}

}  // namespace

void add_screen_commands(std::vector<ScriptCommand>& commands) {
    commands.push_back(share_command());
    commands.push_back(
        no_argument("unshare", [] { return ScreenCommand(ScreenCommand::StopShare{}); }));
    commands.push_back(viewer_command<NetCommand::Subscribe>("watch", "watch USER"));
    commands.push_back(viewer_command<NetCommand::Unsubscribe>("unwatch", "unwatch USER"));
    commands.push_back(stream_volume_command());
    commands.push_back(stream_mute_command());
    commands.push_back(no_argument(
        "restart-system-audio", [] { return ScreenCommand(ScreenCommand::RestartSystemAudio{}); }));
}

}  // namespace client_probe
